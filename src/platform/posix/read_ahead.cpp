#include "platform/read_ahead.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelta::platform {

struct FileAccess {
  static int fd(const File& file) { return file.fd_; }
  static File adopt(int fd) {
    File file;
    file.fd_ = fd;
    return file;
  }
};

namespace {

FileTime file_time(const struct timespec& time) {
  return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

}  // namespace

std::optional<FileVersion> file_version(File& file) {
  struct stat st;
  if (::fstat(FileAccess::fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), file_time(st.st_mtim),
                     file_time(st.st_ctim)};
}

std::expected<File, IoError> open_regular_file(const std::string& path) {
  // Looked at before it is opened: opening a fifo for reading, even without waiting, shows a
  // writer a reader, and opening a device can act on it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_os(EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  File file = FileAccess::adopt(fd);
  // Replaced by something else between the look and the open: never read it.
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_os(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_os(EINVAL));
  return file;
}

void advise_will_read(File& file) {
  // The system starts the reads and returns; a failed advice only means no read-ahead.
  (void)::posix_fadvise(FileAccess::fd(file), 0, 0, POSIX_FADV_WILLNEED);
}

bool is_in_memory(File& file) {
  // A read that may not wait fails with EAGAIN when the page is not in the page cache.
  char byte;
  struct iovec buffer {
    &byte, 1
  };
  return ::preadv2(FileAccess::fd(file), &buffer, 1, 0, RWF_NOWAIT) >= 0 || errno != EAGAIN;
}

std::size_t files_to_spare(std::size_t wanted) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  // The run itself holds a handful (the database and its journal, a chart, a score file, the
  // walk's listings); an eighth of the limit leaves it all the rest.
  const rlim_t share = limit.rlim_cur / 8;
  return share < 4 ? 0 : std::min<std::size_t>(wanted, static_cast<std::size_t>(share));
}

}  // namespace pelta::platform
