#include "platform/reading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace pelta::platform {

struct FileAccess {
  static int fd(const File& file) { return file.fd_; }
};

std::optional<OpenedAhead> open_ahead(const std::string& path) {
  const FileTime began = clock_time();
  // Looked at before it is opened: opening a fifo for reading, even without waiting, shows a
  // writer a reader, and opening a device can act on it. What cannot be looked at is left to the
  // run, whose own open says why.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Opened as the run opens it: a file held by a lease makes this open wait, as it makes the
  // run's wait, until the holder lets go.
  OpenedAhead opened{{}, {}, began};
  std::expected<File, IoError> file = open_for_reading(path, &opened.look);
  // Replaced by something else between the look and the open: never read it.
  if (!file || !opened.look.regular) return std::nullopt;
  opened.file = std::move(*file);
  return opened;
}

void advise_will_read(File& file) {
  // A failed advice only means the read waits at its turn.
  (void)::posix_fadvise(FileAccess::fd(file), 0, 0, POSIX_FADV_WILLNEED);
}

namespace {

// How many descriptors below limit are open. Those the caller left open count too: a process
// started by another may have inherited most of its limit.
std::size_t descriptors_open_below(rlim_t limit) {
  std::size_t open = 0;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      int fd = -1;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (error == std::errc() && end == name.data() + name.size() && fd != own &&
          static_cast<rlim_t>(fd) < limit)
        ++open;
    }
    ::closedir(listing);
    return open;
  }
  // Without /proc every number is asked for, up to a bound that keeps it quick.
  const int last = static_cast<int>(std::min<rlim_t>(limit, rlim_t{1} << 16));
  for (int fd = 0; fd < last; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  return open;
}

// The process's address space and data now, in bytes (/proc/self/statm: pages of the whole
// mapping, and of data and stack); nothing when they cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_in_use() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  std::uint64_t fields[6] = {};
  const char* at = text;
  const char* end = text + length;
  for (std::uint64_t& field : fields) {
    while (at < end && *at == ' ') ++at;
    const auto [next, error] = std::from_chars(at, end, field);
    if (error != std::errc()) return std::nullopt;
    at = next;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return std::pair{fields[0] * page, fields[5] * page};
}

}  // namespace

Headroom headroom() {
  Headroom left;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    left.files = 0;
  } else if (limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t open = descriptors_open_below(limit.rlim_cur);
    left.files = limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
  }
  // An address-space limit (ulimit -v) counts every mapping, a data limit the private writable
  // ones; whichever leaves less is what is left.
  struct rlimit space;
  struct rlimit data;
  const bool space_limited = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  const bool data_limited = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  if (space_limited || data_limited) {
    const std::optional<std::pair<std::uint64_t, std::uint64_t>> used = memory_in_use();
    if (!used) return Headroom{left.files, 0};
    const auto after = [](rlim_t limit_bytes, std::uint64_t in_use) -> std::uint64_t {
      return limit_bytes > in_use ? limit_bytes - in_use : 0;
    };
    std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
    if (space_limited) bytes = std::min(bytes, after(space.rlim_cur, used->first));
    if (data_limited) bytes = std::min(bytes, after(data.rlim_cur, used->second));
    left.bytes = bytes;
  }
  return left;
}

namespace {

extern "C" void* run_reader_thread(void* task) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(task));
  (*body)();
  return nullptr;
}

}  // namespace

std::optional<ReaderThread> ReaderThread::start(std::function<void()> body) noexcept {
#ifdef M_ARENA_MAX
  // Set before the first thread allocates: every thread then shares the heap the process has.
  static const bool one_heap = ::mallopt(M_ARENA_MAX, 1) == 1;
  (void)one_heap;
#endif
  auto* task = new (std::nothrow) std::function<void()>(std::move(body));
  if (task == nullptr) return std::nullopt;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete task;
    return std::nullopt;
  }
  pthread_t thread;
  int started = ::pthread_attr_setstacksize(&attributes, kStackBytes);
  if (started == 0) started = ::pthread_create(&thread, &attributes, run_reader_thread, task);
  ::pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete task;
    return std::nullopt;
  }
  return ReaderThread(static_cast<std::uintptr_t>(thread));
}

void ReaderThread::join() noexcept {
  if (std::exchange(owned_, false)) ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void ReaderThread::detach() noexcept {
  if (std::exchange(owned_, false)) ::pthread_detach(static_cast<pthread_t>(handle_));
}

}  // namespace pelta::platform
