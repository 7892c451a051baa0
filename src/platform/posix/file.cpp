#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<File, IoError> open_for_reading(const std::string& path) {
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
  return file;
}

std::optional<std::uint64_t> size_hint(File& file) {
  struct stat st;
  if (::fstat(file.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileTime, IoError> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace pelta::platform
