/*
 * Lists one folder through a directory stream: open makes the Handle, next gives one child per
 * call until nullopt, and close ends the stream and frees the Handle, which must not be used
 * again. Links found inside the folder are reported as links, while start_kind follows a link
 * given as the starting path.
 */
#include "platform/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace pelta::platform::listing {
namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

}  // namespace

struct Handle {
  DIR* dir;
};

std::expected<Handle*, IoError> open(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(IoError::from_os(errno));
  return new Handle{dir};
}

std::optional<std::expected<Child, IoError>> next(Handle* handle, const std::string& folder) {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells them apart.
    errno = 0;
    dirent* d = ::readdir(handle->dir);
    if (!d) {
      if (errno != 0) return std::unexpected(IoError::from_os(errno));
      return std::nullopt;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Child child{std::string(name), EntryKind::Other};
    switch (d->d_type) {
      case DT_DIR:
        child.kind = EntryKind::Folder;
        break;
      case DT_REG:
        child.kind = EntryKind::File;
        break;
      case DT_LNK:
        child.kind = EntryKind::Link;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the kind out of the listing: ask for it, without following.
        std::string path = folder;
        if (!ends_with_separator(path)) path += '/';
        path += name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
          // The failure goes into this child's kind, not into next's own error, so the name still
          // reaches the caller.
          child.kind = std::unexpected(IoError::from_os(errno));
        } else {
          child.kind = kind_of_mode(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    return child;
  }
}

void close(Handle* handle) {
  ::closedir(handle->dir);
  delete handle;
}

std::expected<EntryKind, IoError> start_kind(const std::string& start) {
  struct stat st;
  if (::lstat(start.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
  // stat overwrites st, so a link to a folder gives Folder and a dangling link gives an error.
  if (S_ISLNK(st.st_mode) && ::stat(start.c_str(), &st) != 0)
    return std::unexpected(IoError::from_os(errno));
  return kind_of_mode(st.st_mode);
}

std::size_t name_offset(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  // "a/b" gives 2; "a/" also gives 2, the path's length, so the name is empty.
  return slash == std::string_view::npos ? 0 : slash + 1;
}

bool ends_with_separator(std::string_view path) { return !path.empty() && path.back() == '/'; }

}  // namespace pelta::platform::listing
