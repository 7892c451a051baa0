#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"

namespace pelta::platform {

namespace {

// The descriptors the program was started with, in order: a report named /dev/fd/N is written
// through one of these only, never through one the run opened itself (the database, say).
std::vector<int>& inherited_descriptors() {
  static std::vector<int> descriptors;
  return descriptors;
}

void record_inherited_descriptors() {
  std::vector<int>& found = inherited_descriptors();
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing != nullptr) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      int descriptor = -1;
      const char* name = entry->d_name;
      const auto [end, error] = std::from_chars(name, name + std::strlen(name), descriptor);
      if (error == std::errc() && *end == '\0' && descriptor != own) found.push_back(descriptor);
    }
    ::closedir(listing);
  } else {
    // Without /proc: the descriptors below the usual limit that are open now.
    for (int descriptor = 0; descriptor < 1024; ++descriptor)
      if (::fcntl(descriptor, F_GETFD) != -1) found.push_back(descriptor);
  }
  std::ranges::sort(found);
}

// Whether descriptor can take a write, found without writing to it.
std::expected<void, IoError> check_writable(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_os(errno));
  // A closed standard stream is held by a read-only placeholder (prepare_process).
  if ((flags & O_ACCMODE) == O_RDONLY) return std::unexpected(IoError::from_os(EBADF));
  // The writing end of a pipe whose reader has gone polls as an error.
  struct stat st;
  struct pollfd out = {.fd = descriptor, .events = POLLOUT, .revents = 0};
  if (::fstat(descriptor, &st) == 0 && S_ISFIFO(st.st_mode) && ::poll(&out, 1, 0) > 0 &&
      (out.revents & POLLERR) != 0)
    return std::unexpected(IoError::from_os(EPIPE));
  return {};
}

}  // namespace

std::expected<void, IoError> check_standard_output() { return check_writable(STDOUT_FILENO); }

std::expected<void, IoError> check_descriptor(int descriptor) {
  if (!std::ranges::binary_search(inherited_descriptors(), descriptor))
    return std::unexpected(IoError::from_os(EBADF));
  return check_writable(descriptor);
}

void prepare_process() {
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Opened read-only, a placeholder makes every write to a closed stdout or stderr fail with
  // EBADF, which the run reports, and keeps the descriptor from being handed to another file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
  record_inherited_descriptors();
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace pelta::platform
