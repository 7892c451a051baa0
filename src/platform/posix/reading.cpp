#include "platform/reading.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

std::optional<std::expected<OpenedAhead, IoError>> open_ahead(const std::string& path) {
  // Looked at before it is opened: opening a fifo for reading, even without waiting, shows a
  // writer a reader, and opening a device can act on it. What cannot be looked at is left to the
  // run, whose own open says why.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Other flags than the run's: the run's own open gives the error it has always given.
  if (fd < 0) return std::nullopt;
  OpenedAhead opened{FileAccess::adopt(fd)};
  // Replaced by something else between the look and the open: never read it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  opened.size = static_cast<std::uint64_t>(st.st_size);
  opened.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return opened;
}

void advise_will_read(File& file) {
  // A failed advice only means the read waits at its turn.
  (void)::posix_fadvise(FileAccess::fd(file), 0, 0, POSIX_FADV_WILLNEED);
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
