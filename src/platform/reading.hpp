// What the reading pipeline needs of the system besides open_for_reading and File::read: an open
// that never touches anything but a regular file, the size and time one look at the open file
// gives, what is left of the process's limits, and threads that cost little of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"
#include "platform/platform.hpp"

namespace pelta::platform {

// A regular file opened ahead of the run: the clock before it was looked at, and the look at the
// file just opened.
struct OpenedAhead {
  File file;
  FileLook look;
  FileTime began{0, 0};
};

// Opens path for reading as open_for_reading does, when, links followed, it names a regular file.
// Nothing when it names anything else (a fifo, a device, a folder), which is never opened here,
// so no fifo ever sees a reader come and go. Nothing too when the open fails, whatever the
// reason (a lock another program holds, descriptors or memory the process lacks, the file's own
// error): the run's own open meets the file at its turn, and fails or succeeds as it always has.
// A file held by a lease makes this open wait until the holder lets go, as it makes the run's.
std::optional<OpenedAhead> open_ahead(const std::string& path);

// Asks the system to start bringing the whole file into memory and returns at once, so that one
// thread has more than one read in flight; nothing where the system has no such advice.
void advise_will_read(File& file);

// What is left of the process's limits now: how many more files it may open, and how many more
// bytes of memory it may map or use, the least that any limit leaves: on Linux the ulimits (open
// files, address space, data) and the memory limits of the control groups the process is in
// (memory_left_in_control_groups); on Windows the limits of the job it runs in
// (memory_left_in_job). Nothing where no limit applies.
struct Headroom {
  std::optional<std::size_t> files;
  std::optional<std::uint64_t> bytes;
};
Headroom headroom();

#ifdef _WIN32
// What the memory limits of the job object the process runs in leave (a limit on the process's
// committed memory less what it has committed; a limit on the job's less the most the job ever
// committed, since the job's use now is not told); nothing when it runs in no job or the job sets
// no such limit.
std::optional<std::uint64_t> memory_left_in_job();
#else
// What the memory limits of the control groups the process is in leave, the least of them: of
// its own group and of every group above it, in version 2's hierarchy (memory.max less
// memory.current) and in version 1's memory hierarchy (memory.limit_in_bytes less
// memory.usage_in_bytes), as /proc/self/cgroup and /proc/self/mountinfo place them. A container
// or a service (systemd's MemoryMax=) is limited this way, and over its limit the kernel kills
// the process without a word. Nothing when no group sets a limit or none can be read.
// system_root: where /proc and /sys are found, "" for the system's own.
std::optional<std::uint64_t> memory_left_in_control_groups(const std::string& system_root);
#endif

// A thread of the pipeline. It runs on a stack of kStackBytes and allocates from the heap the
// process already has, not from one of its own (glibc would reserve 64 MiB of address space for
// each thread's heap), so that a thread costs the process little more than its stack.
class ReaderThread {
 public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kStackBytes = std::size_t{1} << 20;  // the sanitizers' frames
#else
  static constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif

  // Runs body, which must not throw, on a new thread; nothing when the system cannot start one.
  static std::optional<ReaderThread> start(std::function<void()> body) noexcept;

  ReaderThread(ReaderThread&& other) noexcept
      : handle_(other.handle_), owned_(std::exchange(other.owned_, false)) {}
  ReaderThread& operator=(ReaderThread&&) = delete;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  // Joined or detached before.
  ~ReaderThread() = default;

  // Waits until the thread has ended.
  void join() noexcept;
  // Lets the thread end on its own.
  void detach() noexcept;

 private:
  explicit ReaderThread(std::uintptr_t handle) : handle_(handle) {}
  std::uintptr_t handle_;
  bool owned_ = true;
};

}  // namespace pelta::platform
