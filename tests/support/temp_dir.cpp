/*
 * Gives a test a folder of its own on disk and the small file operations it needs there. The
 * constructor stores the new folder in path_, write and mkdir put path_ before their relative
 * names, and the destructor takes the whole tree away. Making and writing throw on failure, while
 * the cleanup ignores errors.
 */
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace pelta::test {

#ifndef _WIN32
// The Windows versions are in temp_dir_windows.cpp.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelta-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the string's own buffer; afterwards pattern
  // holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Folders made unreadable by a test must become removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so the rights added here let it in.
    // is_directory follows links, so without the is_symlink test the rights of a link's target
    // outside the tree would change.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  // The iterator visits what lies below path_, not path_ itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
  return true;
}

void set_modification_time(const std::filesystem::path& path, std::int64_t seconds,
                           long nanoseconds, bool follow) {
  // The first entry is the access time, left as it is. Nanoseconds count forward even before 1970:
  // -1 and 500000000 mean half a second before it.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the modification time of " + path.string());
}
#endif

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  // An absolute relative would replace path_ altogether, so callers pass relative names.
  std::filesystem::path full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  write_file(full, content);
  return full.string();
}

std::string TempDir::mkdir(std::string_view relative) const {
  std::filesystem::path full = path_ / relative;
  std::filesystem::create_directories(full);
  return full.string();
}

std::string native(std::string_view path) {
  std::string out(path);
#ifdef _WIN32
  std::replace(out.begin(), out.end(), '/', '\\');
#endif
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open makes the write fail too, so one check covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives the same empty string as an empty one.
  out << in.rdbuf();
  return out.str();
}

}  // namespace pelta::test
