// Feeding a fifo from a test, with every wait bounded: a fifo lets a test decide when the
// program's read gets its bytes, independently of how fast the machine is.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace pelta::test {

// Opens the fifo at path for writing once a reader has opened it; -1 when nobody has by the
// deadline. The descriptor blocks on writes, as an ordinary one does.
inline int open_fifo_for_writing(const std::string& path,
                                 std::chrono::steady_clock::time_point deadline) {
  int fd = -1;
  // Opening without blocking fails with ENXIO until a reader has the fifo open.
  while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (fd >= 0) fcntl(fd, F_SETFL, 0);
  return fd;
}

// Writes all of bytes; false when a write fails.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes content into the fifo once a reader has opened it, then closes it. False when nobody
// opened it by the deadline or a write failed.
inline bool feed_fifo(const std::string& path, std::string_view content,
                      std::chrono::steady_clock::time_point deadline) {
  const int fd = open_fifo_for_writing(path, deadline);
  if (fd < 0) return false;
  const bool written = write_all(fd, content);
  close(fd);
  return written;
}

}  // namespace pelta::test
#endif
