// What the reading pipeline needs of the system besides open_for_reading and File::read: an open
// that never touches anything but a regular file, the size and time one look at the open file
// gives, and how many files the pipeline may hold open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "errors.hpp"
#include "platform/platform.hpp"

namespace pelta::platform {

// A regular file opened ahead of the run, with its size and its last-modification time.
struct OpenedAhead {
  File file;
  std::uint64_t size = 0;
  FileTime modified{0, 0};
};

// Opens path for reading when, links followed, it names a regular file. Nothing when it names
// anything else (a fifo, a device, a folder), which is never opened here, so no fifo ever sees a
// reader come and go; nothing too when the system cannot be asked without the answer possibly
// differing from what open_for_reading gives at the run's turn. The run opens those itself.
// Otherwise the open file, or the very error open_for_reading gives.
std::optional<std::expected<OpenedAhead, IoError>> open_ahead(const std::string& path);

// Asks the system to start bringing the whole file into memory and returns at once, so that one
// thread has more than one read in flight; nothing where the system has no such advice.
void advise_will_read(File& file);

// How many files the pipeline may hold open at once without crowding the run: a share of the
// process's limit on open files, at most wanted; 0 when the limit is too tight to share.
std::size_t files_to_spare(std::size_t wanted);

}  // namespace pelta::platform
