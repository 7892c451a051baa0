#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"

namespace pelta::platform {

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
  std::string temporary = path + ".XXXXXX";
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

std::expected<WriteTarget, IoError> write_target(const std::string& path) {
  struct stat st;
  // Followed to the end (also through /proc's links to pipes, which name no path): a stream is
  // written where it is, by the name given.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return WriteTarget{path, true};
  // The system's own limit of links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::string target = path;
  for (int followed = 0;; ++followed) {
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return WriteTarget{target, false};
      return std::unexpected(IoError::from_os(errno));
    }
    if (!S_ISLNK(st.st_mode)) return WriteTarget{target, false};
    if (followed == kMaxLinks) return std::unexpected(IoError::from_os(ELOOP));
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) return std::unexpected(IoError::from_os(error.value()));
    // /dev/stdout and /dev/fd/N lead into /proc, to a descriptor the program was started with:
    // whatever file that is, the shell's redirection meant it to be written into, after what the
    // run prints there, not replaced.
    if (next.string().starts_with("/proc/")) return WriteTarget{path, true};
    // A relative target is read from the link's folder; nothing is normalised, so that ".."
    // after a linked folder means what it means to the system.
    target = next.is_absolute() ? next.string()
                                : (std::filesystem::path(target).parent_path() / next).string();
  }
}

std::expected<void, IoError> write_into(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(IoError::from_os(code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_os(errno));
  return {};
}

std::expected<void, IoError> check_may_write(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return std::unexpected(IoError::from_os(errno));
  return {};
}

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
