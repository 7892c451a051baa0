#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"

namespace pelta::platform {

namespace {

// The name replace_file writes under first.
constexpr std::string_view kTemporaryName = ".pelta2velune-XXXXXX";
static_assert(kTemporaryName.size() <= kTemporaryNameSize);

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> File::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

namespace {

FileTime file_time(const struct timespec& time) {
  return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

FileLook look_of(const struct stat& st) {
  FileLook look;
  look.regular = S_ISREG(st.st_mode);
  look.size = static_cast<std::uint64_t>(st.st_size);
  look.modified = file_time(st.st_mtim);
  look.changed = file_time(st.st_ctim);
  look.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
  return look;
}

}  // namespace

std::expected<File, IoError> open_for_reading(const std::string& path, FileLook* look) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  File file;
  file.fd_ = fd;
  // Opening a folder for reading succeeds here, but only a file may be read as a chart or a
  // score file: refuse it as the system would refuse a write.
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_os(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
  if (look != nullptr) *look = look_of(st);
  return file;
}

std::expected<FileLook, IoError> look_at(File& file) {
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) return std::unexpected(IoError::from_os(errno));
  return look_of(st);
}

std::expected<void, IoError> read_again_from_start(File& file) {
  if (::lseek(file.fd_, 0, SEEK_SET) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

FileTime clock_time() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return file_time(now);
}

std::optional<std::uint64_t> size_hint(File& file) {
  struct stat st;
  if (::fstat(file.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileTime, IoError> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
  return file_time(st.st_mtim);
}

std::expected<bool, IoError> is_folder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(IoError::from_os(errno));
}

std::expected<bool, IoError> path_exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(IoError::from_os(errno));
}

std::expected<void, IoError> create_new_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  ::close(fd);
  return {};
}

std::expected<void, IoError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

namespace {

// Opens path, never following a link at its last name; -1 with errno set when that fails.
int open_not_following(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// True when the name path still leads to the open file fd: nobody removed or replaced it since.
bool still_named(int fd, const std::string& path) {
  struct stat open_file;
  struct stat named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The byte a writer's lock covers (create_held_file): far beyond the bytes SQLite locks in a
// database (from 1 GiB on), so that the two never meet, whatever the file is.
constexpr off_t kHeldByte = off_t{1} << 62;

// Takes the lock of an open file description on kHeldByte; errno when that fails. Such a lock
// belongs to the descriptor, not the process: SQLite closing its own descriptors of the same file
// leaves it in place, and it goes when the last descriptor of it closes, also when the process
// dies.
int lock_held_byte(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHeldByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// While it exists, SIGIO is ignored: it is what the system sends the holder of a lease when
// another process opens the file, and its default action ends the process.
class LeaseBreakIgnored {
 public:
  LeaseBreakIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, &before_);
  }
  ~LeaseBreakIgnored() { ::sigaction(SIGIO, &before_, nullptr); }
  LeaseBreakIgnored(const LeaseBreakIgnored&) = delete;
  LeaseBreakIgnored& operator=(const LeaseBreakIgnored&) = delete;

 private:
  struct sigaction before_ {};
};

// Up to limit bytes of fd from its start.
std::expected<std::string, IoError> read_start(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::pread(fd, bytes.data() + have, limit - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_os(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::expected<UnusedRemoval, IoError> remove_if_unused(
    const std::string& path, std::size_t limit,
    const std::function<bool(std::string_view bytes)>& removable) {
  Descriptor file;
  // Without blocking: a lease of another program's would hold this open up until it gave it up.
  file.fd = open_not_following(path, O_RDONLY | O_NONBLOCK);
  if (file.fd < 0) {
    if (errno == EWOULDBLOCK) return UnusedRemoval::InUse;
    if (errno == ELOOP) return UnusedRemoval::Kept;
    return std::unexpected(IoError::from_os(errno));
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return std::unexpected(IoError::from_os(errno));
  if (!S_ISREG(st.st_mode)) return UnusedRemoval::Kept;
  // Declared before the lease, so that it is ignored until the lease is given back as the
  // descriptor closes.
  const LeaseBreakIgnored ignored;
  Descriptor leased;
  leased.fd = std::exchange(file.fd, -1);
  if (::fcntl(leased.fd, F_SETLEASE, F_WRLCK) != 0) {
    if (errno == EAGAIN) return UnusedRemoval::InUse;
    return std::unexpected(IoError::from_os(errno));
  }
  // From here on an open by any other process waits until the lease is given back, and breaks
  // it: F_GETLEASE then no longer answers F_WRLCK.
  const std::expected<std::string, IoError> bytes = read_start(leased.fd, limit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!removable(*bytes) || !still_named(leased.fd, path)) return UnusedRemoval::Kept;
  if (::fcntl(leased.fd, F_GETLEASE) != F_WRLCK) return UnusedRemoval::InUse;
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
  return UnusedRemoval::Removed;
}

HeldFile::HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<HeldFile, IoError> create_held_file(const std::string& path) {
  HeldFile held;
  held.fd_ = open_not_following(path, O_RDWR | O_CREAT | O_EXCL);
  if (held.fd_ < 0) return std::unexpected(IoError::from_os(errno));
  // A remover that found the new file before it was locked holds the lock, and removes it; one
  // that was quicker still has removed it already, and the file has no name left. Either way the
  // name is taken, and nothing of it is this writer's to clean up. A file system that keeps no
  // locks leaves the file unlocked, and a remover there cannot tell either.
  const int locked = lock_held_byte(held.fd_);
  if (locked == EAGAIN || locked == EACCES) return std::unexpected(IoError::from_os(EEXIST));
  struct stat st;
  if (locked == 0 && ::fstat(held.fd_, &st) == 0 && st.st_nlink == 0)
    return std::unexpected(IoError::from_os(EEXIST));
  return held;
}

std::expected<bool, IoError> remove_if_not_held(const std::string& path,
                                                std::span<const std::string> companions) {
  Descriptor file;
  file.fd = open_not_following(path, O_RDWR | O_NONBLOCK);
  if (file.fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP || errno == EWOULDBLOCK) return false;
    return std::unexpected(IoError::from_os(errno));
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return std::unexpected(IoError::from_os(errno));
  if (!S_ISREG(st.st_mode)) return false;
  const int locked = lock_held_byte(file.fd);
  if (locked == EAGAIN || locked == EACCES) return false;
  if (locked != 0) return std::unexpected(IoError::from_os(locked));
  if (!still_named(file.fd, path)) return false;
  // The companions first: a removal stopped part-way leaves the file, which the next run finds.
  for (const std::string& companion : companions)
    if (::unlink(companion.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(IoError::from_os(errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::from_os(errno));
  return true;
}

std::expected<void, IoError> rename_without_replacing(const std::string& from,
                                                      const std::string& to) {
  // RENAME_NOREPLACE where the file system has it; a hard link (which never replaces either) and
  // the removal of the old name where it does not; a rename after a look where even links are
  // unknown (FAT), which only a file made in between could be replaced by.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int renamed = errno;
    if (renamed != EINVAL && renamed != ENOSYS && renamed != ENOTSUP)
      return std::unexpected(IoError::from_os(renamed));
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
    } else {
      const int linked = errno;
      if (linked != EPERM && linked != ENOTSUP && linked != EOPNOTSUPP)
        return std::unexpected(IoError::from_os(linked));
      struct stat there;
      if (::lstat(to.c_str(), &there) == 0) return std::unexpected(IoError::from_os(EEXIST));
      if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_os(errno));
    }
  }
  // The folder's new entry on the disk, so that a crash cannot take the name back; a file system
  // that cannot sync a folder says so, which leaves the name as durable as it can be.
  const std::size_t slash = to.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : to.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    const int error = errno;
    ::close(fd);
    if (!synced) return std::unexpected(IoError::from_os(error));
  }
  return {};
}

std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view bytes) {
  // A short name of its own in the same folder: a name that is as long as the folder takes is no
  // reason for the temporary one to be too long.
  const std::size_t slash = path.rfind('/');
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          std::string(kTemporaryName);
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReplaceError{IoError::from_os(errno), {}, {}});
  // The temporary file goes again on every way out that fails; if even that fails, the error
  // says it was left.
  auto abandon = [&](int code) {
    if (fd >= 0) ::close(fd);
    ReplaceError failure{IoError::from_os(code), {}, {}};
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      failure.left_behind = temporary;
      failure.removal_error = IoError::from_os(errno);
    }
    return std::unexpected(std::move(failure));
  };
  // mkostemp makes the file readable by its owner only; a report is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return abandon(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On the disk before the rename, so that a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0) return abandon(errno);
  const int closed = ::close(std::exchange(fd, -1));
  if (closed != 0) return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
  return {};
}

namespace {

// The descriptor a name stands for when it is one of this process's own: /dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, /proc/<this process>/fd/N (the folder resolved, so
// that every spelling of it counts); nothing for any other name.
std::optional<int> descriptor_named(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view name = std::string_view(path).substr(slash + 1);
  if (name.empty() || name.size() > 9 ||
      !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  const std::string real = resolved;
  std::free(resolved);
  const std::string own = "/proc/" + std::to_string(::getpid());
  const bool ours =
      real == own + "/fd" || (real.starts_with(own + "/task/") && real.ends_with("/fd"));
  if (!ours) return std::nullopt;
  int descriptor = 0;
  std::from_chars(name.data(), name.data() + name.size(), descriptor);
  return descriptor;
}

// True when st is the file of standard output, and standard output can be written (a closed one
// is held by a read-only placeholder).
bool is_standard_output(const struct stat& st) {
  struct stat out;
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(STDOUT_FILENO, &out) == 0 &&
         out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_os(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<WriteTarget, IoError> write_target(const std::string& path) {
  // The system's own limit of links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::string target = path;
  for (int followed = 0;; ++followed) {
    if (const std::optional<int> descriptor = descriptor_named(target)) {
      struct stat st;
      if (::fstat(*descriptor, &st) == 0 && is_standard_output(st))
        return WriteTarget{path, WriteTarget::Kind::StandardOutput};
      return WriteTarget{path, WriteTarget::Kind::Descriptor, *descriptor};
    }
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      // A name longer than the folder takes names nothing there.
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return WriteTarget{target};
      return std::unexpected(IoError::from_os(errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (is_standard_output(st)) return WriteTarget{path, WriteTarget::Kind::StandardOutput};
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return WriteTarget{path, WriteTarget::Kind::Stream};
      return WriteTarget{target};
    }
    if (followed == kMaxLinks) return std::unexpected(IoError::from_os(ELOOP));
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) return std::unexpected(IoError::from_os(error.value()));
    // A relative target is read from the link's folder; nothing is normalised, so that ".."
    // after a linked folder means what it means to the system.
    const std::string next_path =
        next.is_absolute() ? next.string()
                           : (std::filesystem::path(target).parent_path() / next).string();
    // A link into /proc that names none of this process's descriptors (another process's, or
    // a pipe's own name): whatever it leads to is written straight into, by the name given.
    if (next.string().starts_with("/proc/") && !descriptor_named(next_path))
      return WriteTarget{path, WriteTarget::Kind::Stream};
    target = next_path;
  }
}

std::expected<void, IoError> write_into(const WriteTarget& target, std::string_view bytes) {
  if (target.kind == WriteTarget::Kind::Descriptor) return write_all(target.descriptor, bytes);
  int fd;
  do {
    fd = ::open(target.path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  std::expected<void, IoError> written = write_all(fd, bytes);
  if (::close(fd) != 0 && errno != EINTR && written)
    written = std::unexpected(IoError::from_os(errno));
  return written;
}

std::expected<void, IoError> check_may_write(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return std::unexpected(IoError::from_os(errno));
  return {};
}

std::expected<void, IoError> check_may_create_in(const std::string& folder) {
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return std::unexpected(IoError::from_os(errno));
  return {};
}

std::expected<bool, IoError> may_replace(const std::string& path) {
  struct stat file;
  if (::lstat(path.c_str(), &file) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return true;
    return std::unexpected(IoError::from_os(errno));
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder_path =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  struct stat folder;
  if (::stat(folder_path.c_str(), &folder) != 0) return std::unexpected(IoError::from_os(errno));
  // The rule the kernel applies to a rename over a file in a sticky folder; the superuser may.
  const uid_t user = ::geteuid();
  return (folder.st_mode & S_ISVTX) == 0 || user == 0 || file.st_uid == user ||
         folder.st_uid == user;
}

std::expected<FileKind, IoError> kind_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::Nothing;
    return std::unexpected(IoError::from_os(errno));
  }
  if (S_ISREG(st.st_mode)) return FileKind::File;
  if (S_ISDIR(st.st_mode)) return FileKind::Folder;
  if (S_ISFIFO(st.st_mode)) return FileKind::Fifo;
  if (S_ISSOCK(st.st_mode)) return FileKind::Socket;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FileKind::Device;
  return FileKind::Other;
}

std::optional<std::size_t> max_name_size(const std::string& folder) {
  errno = 0;
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) return std::nullopt;
  return static_cast<std::size_t>(limit);
}

// PATH_MAX counts the terminating zero byte.
std::size_t max_path_size() { return PATH_MAX - 1; }

std::size_t name_size(std::string_view name) { return name.size(); }

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

bool name_starts_with(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix);
}

std::string full_path(const std::string& path) {
  std::error_code error;
  // Made absolute first: of a relative name whose first folder does not exist yet nothing would
  // be resolved, and "v.db-wal" would never equal "./v.db" with "-wal" added.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  std::filesystem::path full = std::filesystem::weakly_canonical(absolute, error);
  if (error) full = absolute.lexically_normal();
  return full.string();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  const bool first_exists = ::stat(a.c_str(), &first) == 0;
  const bool second_exists = ::stat(b.c_str(), &second) == 0;
  if (first_exists && second_exists)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  if (first_exists || second_exists) return false;
  return full_path(a) == full_path(b);
}

}  // namespace pelta::platform
