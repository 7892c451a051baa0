// What the read-ahead needs of the system: asking for a file's pages before they are read, opening
// only regular files without ever waiting on a fifo or a device, and telling whether a file opened
// twice is the same unchanged file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "errors.hpp"
#include "platform/platform.hpp"

namespace pelta::platform {

// One version of one file: which file it is (device and file number) and the size and times
// that every change of its bytes moves forward.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  FileTime modified{0, 0};
  FileTime changed{0, 0};  // the status change time, which no program can set back
  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.device == b.device && a.file == b.file && a.size == b.size &&
           a.modified.seconds == b.modified.seconds &&
           a.modified.nanoseconds == b.modified.nanoseconds &&
           a.changed.seconds == b.changed.seconds && a.changed.nanoseconds == b.changed.nanoseconds;
  }
};

// True where file_version can tell versions apart; elsewhere nothing is hashed ahead. Windows has
// no advice that starts reading a file without a read, and its change times are not kept by every
// file system the program meets (FAT keeps none), so a version could not prove that a file is
// unchanged: there charts are read and hashed where the run reaches them.
#ifdef _WIN32
inline constexpr bool kFileVersionsKnown = false;
#else
inline constexpr bool kFileVersionsKnown = true;
#endif

// The version of an open regular file; nothing for anything else or when the system cannot say.
std::optional<FileVersion> file_version(File& file);

// Opens path for reading when, links followed, it names a regular file. Anything else (a fifo,
// a device, a folder) is refused before it is opened, and the open itself never waits, so no fifo
// ever sees a reader come and go. Only the read-ahead uses it; the run opens its files as before.
std::expected<File, IoError> open_regular_file(const std::string& path);

// Asks the system to start bringing the whole file into memory and returns at once.
void advise_will_read(File& file);

// True when the file's first bytes are in memory already (or it is empty), so that reading it
// costs no wait for the disk; false when a read would wait. Never waits itself.
bool is_in_memory(File& file);

// How many files the read-ahead may hold open at once without crowding the run: a fraction of
// the process's limit on open files, at most wanted; 0 when the limit is too tight to share.
std::size_t files_to_spare(std::size_t wanted);

}  // namespace pelta::platform
