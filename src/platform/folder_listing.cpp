/*
 * Drains a folder's listing into one vector, so that a caller gets either the complete list or an
 * error.
 */
#include "platform/listing.hpp"
#include "platform/platform.hpp"

namespace pelta::platform {

std::expected<std::vector<FolderEntry>, IoError> list_folder(const std::string& folder) {
  std::expected<listing::Handle*, IoError> opened = listing::open(folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<FolderEntry> entries;
  for (;;) {
    std::optional<std::expected<listing::Child, IoError>> child = listing::next(*opened, folder);
    if (!child) break;
    if (!*child) {
      // The handle is a plain pointer, so this early return must close it too; the entries
      // gathered so far are dropped.
      listing::close(*opened);
      return std::unexpected(std::move(child->error()));
    }
    entries.push_back({std::move((*child)->name), (*child)->kind.value_or(EntryKind::Other)});
  }
  listing::close(*opened);
  return entries;
}

}  // namespace pelta::platform
