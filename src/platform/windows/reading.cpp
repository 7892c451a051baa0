#include "platform/reading.hpp"

#include <process.h>
#include <windows.h>
// psapi.h builds on windows.h.
#include <psapi.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

std::optional<OpenedAhead> open_ahead(const std::string& path) {
  const FileTime began = clock_time();
  // Looked at before it is opened, as on POSIX: a link, whatever it names (a pipe or a device
  // among them), and a folder are left to the run. No file system here holds a fifo, and a
  // device name is an ordinary name in the paths the program forms. What cannot be looked at is
  // left to the run too, whose own open says why.
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExW(windows::to_wide_path(path).c_str(), GetFileExInfoStandard,
                            &attributes) ||
      (attributes.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0)
    return std::nullopt;
  // Opened as the run opens it. A file another program holds without sharing (a lock), or one
  // whose open fails for any other reason, is left to the run's own open, which fails or
  // succeeds at the run's turn as it always has.
  OpenedAhead opened{{}, {}, began};
  std::expected<File, IoError> file = open_for_reading(path, &opened.look);
  // A pipe or a device reached all the same (through a folder that is a link, or put in the
  // file's place after the look), and a fifo under Wine, are no regular files: never read here.
  if (!file || !opened.look.regular) return std::nullopt;
  opened.file = std::move(*file);
  return opened;
}

// No advice starts a read here without a thread waiting in it: the threads are the reads in flight.
void advise_will_read(File&) {}

namespace windows {

std::optional<std::uint64_t> memory_left_under_job(unsigned long limit_flags,
                                                   std::uint64_t process_limit,
                                                   std::optional<std::uint64_t> process_used,
                                                   std::uint64_t job_limit,
                                                   std::uint64_t job_peak) {
  std::optional<std::uint64_t> least;
  const auto left_under = [&](std::uint64_t limit, std::uint64_t used) {
    const std::uint64_t left = limit > used ? limit - used : 0;
    least = least ? std::min(*least, left) : left;
  };
  // What cannot be told leaves nothing under the limit.
  if ((limit_flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
    left_under(process_limit, process_used.value_or(process_limit));
  if ((limit_flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) left_under(job_limit, job_peak);
  return least;
}

}  // namespace windows

std::optional<std::uint64_t> memory_left_in_job() {
  BOOL in_job = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) return std::nullopt;
  // The job the process runs in itself (of nested jobs, the innermost).
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                 nullptr))
    return std::nullopt;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  std::optional<std::uint64_t> committed;
  if (K32GetProcessMemoryInfo(GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
    committed = counters.PrivateUsage;
  return windows::memory_left_under_job(limits.BasicLimitInformation.LimitFlags,
                                        limits.ProcessMemoryLimit, committed, limits.JobMemoryLimit,
                                        limits.PeakJobMemoryUsed);
}

// Handles are not scarce (a process may hold millions); memory is limited only by a job object.
Headroom headroom() { return Headroom{std::nullopt, memory_left_in_job()}; }

namespace {

unsigned __stdcall run_reader_thread(void* task) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(task));
  (*body)();
  return 0;
}

}  // namespace

std::optional<ReaderThread> ReaderThread::start(std::function<void()> body) noexcept {
  auto* task = new (std::nothrow) std::function<void()>(std::move(body));
  if (task == nullptr) return std::nullopt;
  // The stack's size is what is reserved of the address space; pages are committed as it grows.
  const std::uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(kStackBytes), run_reader_thread, task,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete task;
    return std::nullopt;
  }
  return ReaderThread(thread);
}

void ReaderThread::join() noexcept {
  if (!std::exchange(owned_, false)) return;
  const auto handle = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

void ReaderThread::detach() noexcept {
  if (std::exchange(owned_, false)) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace pelta::platform
