#include "platform/reading.hpp"

#include <process.h>
#include <windows.h>

#include <memory>
#include <new>
#include <utility>

#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

struct FileAccess {
  static HANDLE handle(const File& file) { return file.handle_; }
};

std::optional<std::expected<OpenedAhead, IoError>> open_ahead(const std::string& path) {
  // Looked at before it is opened, as on POSIX: a link, whatever it names (a pipe or a device
  // among them), and a folder are left to the run. No file system here holds a fifo, and a
  // device name is an ordinary name in the paths the program forms. What cannot be looked at is
  // left to the run too, whose own open says why.
  WIN32_FILE_ATTRIBUTE_DATA look;
  if (!GetFileAttributesExW(windows::to_wide_path(path).c_str(), GetFileExInfoStandard, &look) ||
      (look.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::nullopt;
  std::expected<File, IoError> file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Size and time come from the file's standard and basic information, which (unlike
  // GetFileInformationByHandle) need nothing of the volume.
  const HANDLE handle = FileAccess::handle(*file);
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory)
    return std::nullopt;
  // A pipe or a device reached all the same (through a folder that is a link, or put in the
  // file's place after the look), and a fifo under Wine, show no size: only then is the type asked
  // for, since under Wine GetFileType reads the file's first bytes, on a cold disk a read of its
  // own that also makes the file's real read come in pieces.
  if (standard.EndOfFile.QuadPart == 0 && GetFileType(handle) != FILE_TYPE_DISK)
    return std::nullopt;
  std::expected<FileTime, IoError> modified = windows::modification_time_of(handle);
  if (!modified) return std::nullopt;
  OpenedAhead opened{std::move(*file)};
  opened.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  opened.modified = *modified;
  return opened;
}

// No advice starts a read here without a thread waiting in it: the threads are the reads in flight.
void advise_will_read(File&) {}

bool step_back(File& file, std::size_t bytes) {
  LARGE_INTEGER distance;
  distance.QuadPart = -static_cast<LONGLONG>(bytes);
  return SetFilePointerEx(FileAccess::handle(file), distance, nullptr, FILE_CURRENT) != 0;
}

// Handles are not scarce (a process may hold millions), and no limit on a process's memory is
// set but by a job object, which the pipeline does not look for.
Headroom headroom() { return {}; }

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
