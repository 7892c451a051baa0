#include "platform/reading.hpp"

#include <windows.h>

#include "platform/windows/details.hpp"

namespace pelta::platform {

struct FileAccess {
  static HANDLE handle(const File& file) { return file.handle_; }
};

std::optional<std::expected<OpenedAhead, IoError>> open_ahead(const std::string& path) {
  // The run's own open: no file system here holds a fifo, a folder is refused by it, and a
  // device name is an ordinary name in the paths it forms.
  std::expected<File, IoError> file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Anything but a file on a disk (a pipe or a device reached through a link) is left to the run.
  // Size and time come from the file's standard and basic information, which (unlike
  // GetFileInformationByHandle) need nothing of the volume.
  const HANDLE handle = FileAccess::handle(*file);
  FILE_STANDARD_INFO standard;
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory)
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

// Handles are not scarce: a process may hold millions.
std::size_t files_to_spare(std::size_t wanted) { return wanted; }

}  // namespace pelta::platform
