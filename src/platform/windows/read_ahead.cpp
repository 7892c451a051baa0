#include "platform/read_ahead.hpp"

#include <windows.h>

namespace pelta::platform {

// No versions and no advice here: see kFileVersionsKnown.
std::optional<FileVersion> file_version(File&) { return std::nullopt; }

std::expected<File, IoError> open_regular_file(const std::string&) {
  return std::unexpected(IoError::from_os(ERROR_NOT_SUPPORTED));
}

void advise_will_read(File&) {}

bool is_in_memory(File&) { return true; }

std::size_t files_to_spare(std::size_t) { return 0; }

}  // namespace pelta::platform
