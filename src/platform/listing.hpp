// The system's folder listings, as the directory walker (platform/walker.cpp) uses them. One
// implementation per system; the walk's order, link rules and listing limit are the walker's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace pelta::platform::listing {

struct Child {
  std::string name;                        // UTF-8, or WTF-8 for a Windows name
  std::expected<EntryKind, IoError> kind;  // an error when the kind cannot be determined
};

// An open folder listing.
struct Handle;

// Opens the listing of folder.
std::expected<Handle*, IoError> open(const std::string& folder);
// The next child of the listing of folder, "." and ".." skipped; nothing at its end. An error
// means the listing failed part-way.
std::optional<std::expected<Child, IoError>> next(Handle* handle, const std::string& folder);
void close(Handle* handle);

// The kind of the walk's start, a link followed to what it names.
std::expected<EntryKind, IoError> start_kind(const std::string& start);
// Where the final name of path begins.
std::size_t name_offset(std::string_view path);
// Whether a child's path needs no separator added after path.
bool ends_with_separator(std::string_view path);

}  // namespace pelta::platform::listing
