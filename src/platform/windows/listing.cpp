#include "platform/listing.hpp"

#include <windows.h>

#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

namespace windows {

bool is_link(std::uint32_t attributes, std::uint32_t reparse_tag) {
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparse_tag & kNameSurrogate) != 0;
}

}  // namespace windows

namespace listing {
namespace {

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_os(static_cast<int>(GetLastError())));
}

EntryKind kind_of(const WIN32_FIND_DATAW& data) {
  const bool reparse_point = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  // The reparse tag is only meaningful for a reparse point.
  const DWORD tag = reparse_point ? data.dwReserved0 : 0;
  if (windows::is_link(data.dwFileAttributes, tag)) return EntryKind::Link;
  // Every reparse point that Windows lists carries a tag; Wine lists a Unix symbolic link to a
  // folder as a reparse point without one. Not knowing where it leads, it is not descended into.
  if (reparse_point && tag == 0) return EntryKind::Link;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  return EntryKind::File;
}

}  // namespace

// FindFirstFileExW hands over the first entry together with the handle; it waits in first until
// it is read. An empty drive's root lists nothing at all, not even ".": no handle then.
struct Handle {
  HANDLE find = INVALID_HANDLE_VALUE;
  std::optional<WIN32_FIND_DATAW> first;
};

std::expected<Handle*, IoError> open(const std::string& folder) {
  std::string pattern = folder;
  if (!ends_with_separator(pattern)) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(windows::to_wide_path(pattern).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return new Handle{};
    return last_error();
  }
  return new Handle{find, data};
}

std::optional<std::expected<Child, IoError>> next(Handle* handle, const std::string&) {
  if (handle->find == INVALID_HANDLE_VALUE) return std::nullopt;
  for (;;) {
    WIN32_FIND_DATAW data;
    if (handle->first) {
      data = *handle->first;
      handle->first.reset();
    } else if (!FindNextFileW(handle->find, &data)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return std::nullopt;
      return last_error();
    }
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    return Child{windows::to_wtf8(name), kind_of(data)};
  }
}

void close(Handle* handle) {
  if (handle->find != INVALID_HANDLE_VALUE) FindClose(handle->find);
  delete handle;
}

std::expected<EntryKind, IoError> start_kind(const std::string& start) {
  // Opening the start follows it when it is a link, so its kind is that of what it names.
  std::expected<BY_HANDLE_FILE_INFORMATION, IoError> info = windows::followed_information(start);
  if (!info) return std::unexpected(std::move(info.error()));
  return (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
}

std::size_t name_offset(std::string_view path) {
  const bool verbatim = path.starts_with("\\\\?\\");
  const std::size_t separator = path.find_last_of(verbatim ? "\\" : "\\/");
  if (separator != std::string_view::npos) return separator + 1;
  // "C:name" names an entry in the current folder of drive C.
  if (path.size() >= 2 && path[1] == ':') return 2;
  return 0;
}

// After a \\?\ prefix only the backslash separates names; elsewhere the slash does too.
bool ends_with_separator(std::string_view path) {
  if (path.empty()) return false;
  if (path.back() == '\\') return true;
  return path.back() == '/' && !path.starts_with("\\\\?\\");
}

}  // namespace listing
}  // namespace pelta::platform
