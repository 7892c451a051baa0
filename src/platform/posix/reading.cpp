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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The whole of a small file of the system's (/proc, /sys); nothing when it cannot be read.
std::optional<std::string> system_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char piece[4096];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(piece, static_cast<std::size_t>(got));
  }
}

// The lines of text, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The fields of a line separated by single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t end = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return fields;
}

// A path of mountinfo, whose spaces, tabs, line feeds and backslashes are written as \ooo.
std::string unescaped(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size()) {
      int value = 0;
      const auto [end, error] = std::from_chars(path.data() + i + 1, path.data() + i + 4, value, 8);
      if (error == std::errc() && end == path.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// A limit or a use as a control group file gives it: a number of bytes, or nothing for "max"
// (no limit), for the huge number version 1 writes for none, and for what cannot be read.
std::optional<std::uint64_t> bytes_in(const std::string& path) {
  const std::optional<std::string> text = system_file(path);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc()) return std::nullopt;
  if (value >= std::uint64_t{1} << 62) return std::nullopt;
  return value;
}

// True when a comma-separated list of controllers names the memory controller.
bool names_memory(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t end = std::min(controllers.find(','), controllers.size());
    if (controllers.substr(0, end) == "memory") return true;
    controllers.remove_prefix(std::min(end + 1, controllers.size()));
  }
  return false;
}

// One hierarchy of control groups: where it is mounted (empty: it is not), its root there, and
// the files of a group that give its memory limit and its use.
struct Hierarchy {
  std::string mount_point;
  std::string root;
  const char* limit_file = "";
  const char* usage_file = "";
  bool mounted() const { return !mount_point.empty(); }
};

// Version 2's one hierarchy, and version 1's memory hierarchy, as mounted.
struct Hierarchies {
  Hierarchy unified;
  Hierarchy memory;
};

// The hierarchies that mountinfo, the text of /proc/self/mountinfo, shows mounted, the first of
// each kind.
Hierarchies mounted_hierarchies(std::string_view mountinfo, const std::string& system_root) {
  Hierarchies found;
  for (std::string_view line : lines_of(mountinfo)) {
    const std::vector<std::string_view> fields = fields_of(line);
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) continue;
    const std::string_view type = separator[1];
    Hierarchy* hierarchy = nullptr;
    if (type == "cgroup2") {
      hierarchy = &found.unified;
      hierarchy->limit_file = "memory.max";
      hierarchy->usage_file = "memory.current";
    } else if (type == "cgroup" && names_memory(separator[3])) {
      hierarchy = &found.memory;
      hierarchy->limit_file = "memory.limit_in_bytes";
      hierarchy->usage_file = "memory.usage_in_bytes";
    }
    if (hierarchy == nullptr || hierarchy->mounted()) continue;
    hierarchy->mount_point = system_root + unescaped(fields[4]);
    hierarchy->root = unescaped(fields[3]);
  }
  return found;
}

// The least memory left under the limits of the group below (its path in the hierarchy, as
// /proc/self/cgroup gives it) and of every group above it up to the mount: each one's limit holds
// for all below. Nothing when the group is not below the mount or no group has a limit.
std::optional<std::uint64_t> memory_left_in_group(const Hierarchy& mounted,
                                                  std::string_view below) {
  // The group's folder below the mount, which shows the hierarchy from its root on (a
  // container's mount shows it from the container's group).
  const std::string_view root =
      mounted.root == "/" ? std::string_view() : std::string_view(mounted.root);
  if (!below.starts_with(root) || (below.size() > root.size() && below[root.size()] != '/'))
    return std::nullopt;
  below.remove_prefix(root.size());
  // A group outside the namespace's view of the hierarchy is not below the mount.
  if (below.find("/..") != std::string_view::npos) return std::nullopt;
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  bool limited = false;
  std::string group = mounted.mount_point + std::string(below);
  for (;;) {
    while (group.size() > mounted.mount_point.size() && group.back() == '/') group.pop_back();
    if (const std::optional<std::uint64_t> limit = bytes_in(group + "/" + mounted.limit_file)) {
      // A use that cannot be read leaves nothing under the limit.
      const std::uint64_t used = bytes_in(group + "/" + mounted.usage_file).value_or(*limit);
      least = std::min(least, *limit > used ? *limit - used : 0);
      limited = true;
    }
    if (group.size() <= mounted.mount_point.size()) break;
    group.resize(std::max(group.rfind('/'), mounted.mount_point.size()));
  }
  if (!limited) return std::nullopt;
  return least;
}

// The least memory left under the limits of the groups that groups, the text of
// /proc/self/cgroup, names in the mounted hierarchies; nothing when none has a limit.
std::optional<std::uint64_t> memory_left_in_groups(std::string_view groups,
                                                   const Hierarchies& mounted) {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  bool limited = false;
  for (std::string_view line : lines_of(groups)) {
    // "hierarchy:controllers:path"; version 2's has no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const Hierarchy* hierarchy = nullptr;
    if (controllers.empty() && line.substr(0, first) == "0") hierarchy = &mounted.unified;
    if (names_memory(controllers)) hierarchy = &mounted.memory;
    if (hierarchy == nullptr || !hierarchy->mounted()) continue;
    if (const std::optional<std::uint64_t> left =
            memory_left_in_group(*hierarchy, line.substr(second + 1))) {
      least = std::min(least, *left);
      limited = true;
    }
  }
  if (!limited) return std::nullopt;
  return least;
}

}  // namespace

std::optional<std::uint64_t> memory_left_in_control_groups(const std::string& system_root) {
  const std::optional<std::string> groups = system_file(system_root + "/proc/self/cgroup");
  const std::optional<std::string> mounts = system_file(system_root + "/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;
  return memory_left_in_groups(*groups, mounted_hierarchies(*mounts, system_root));
}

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
  // A container's or a service's limit is no ulimit: over it, the kernel kills the process
  // without a word.
  if (const std::optional<std::uint64_t> in_groups = memory_left_in_control_groups(""))
    left.bytes = std::min(left.bytes.value_or(*in_groups), *in_groups);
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
