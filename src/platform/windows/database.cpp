#include <sqlite3.h>

#include <cstring>
#include <string>

#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform::windows {

namespace {

// SQLite's own Windows layer makes a database's path absolute with GetFullPathNameW, which drops
// a trailing dot or space from a name and turns "nul" or "com1.db" into a device. The path it
// keeps is then the verbatim form instead, which names the files as they are: the database and,
// with the suffixes SQLite appends to it, its journal, log and index.
int verbatim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  // A URI's path may come as "/C:/...", as SQLite's own layer knows.
  if (name[0] == '/' && name[1] != '\0' && name[2] == ':') ++name;
  const std::string verbatim = to_wtf8(verbatim_path(to_utf16(name)));
  if (verbatim.empty() || verbatim.size() >= static_cast<std::size_t>(size))
    return SQLITE_CANTOPEN_FULLPATH;
  std::memcpy(out, verbatim.c_str(), verbatim.size() + 1);
  return SQLITE_OK;
}

// A verbatim path may hold up to 32,767 UTF-16 units, and each takes at most three bytes of UTF-8
// (a surrogate pair, two units, takes four). SQLite's own Windows layer allows MAX_PATH characters
// (1,040 bytes), which a deep folder of non-Latin names exceeds.
constexpr int kMaxVerbatimPathBytes = 32767 * 3;

}  // namespace

void use_verbatim_database_paths() {
  static sqlite3_vfs verbatim;
  static const bool registered = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) return false;
    verbatim = *system;
    verbatim.pNext = nullptr;
    verbatim.zName = "pelta-verbatim";
    verbatim.xFullPathname = verbatim_full_pathname;
    verbatim.mxPathname = kMaxVerbatimPathBytes;
    return sqlite3_vfs_register(&verbatim, 1) == SQLITE_OK;
  }();
  (void)registered;
}

}  // namespace pelta::platform::windows
