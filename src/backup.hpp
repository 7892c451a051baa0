// A copy of the Velune database made before an import writes to it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "score_db.hpp"

namespace pelta {

// Why no backup could be made or trusted, and what the player can do (a locked database).
struct BackupError {
  std::string message;
  std::string_view advice = {};
  std::string describe() const { return message; }
  std::string diagnostic() const { return "BackupError: " + message; }
  std::string_view hint() const { return advice; }
};

// Beside the database: its name without the last extension, ".backup-", the UTC time as
// yyyymmddThhmmssZ, ".db": scores.db becomes scores.backup-20261215T093000Z.db.
std::string default_backup_path(std::string_view db_path,
                                std::chrono::system_clock::time_point now);

// What a backup's name carries besides while it is made: the temporary name's ".incomplete-" and
// eight hex digits, and the "-journal" SQLite names after that file.
inline constexpr std::string_view kBackupNameWhileMade = ".incomplete-XXXXXXXX-journal";

// Whether the backup must have exactly the name given (--backup=FILE) or may take the next free
// one beside it (the default name, when a backup of the same second is there already:
// scores.backup-20261215T093000Z-2.db).
enum class BackupName { Exactly, OrNextFree };

// Copies the open database with SQLite's online backup into a new file beside path, under a
// temporary name that nobody takes for a backup (path + ".incomplete-" and eight hex digits),
// checks the copy with PRAGMA quick_check (on the copy only), and only then gives it its name:
// a backup is complete or absent under its name, also when the program is stopped while it
// copies. The temporary file is held (platform::create_held_file) until the backup has its name
// or is gone. An existing file is never replaced. Returns the name the backup got. When the copy
// cannot be made or is not sound, the temporary file is removed again, with every journal, log or
// index file SQLite made beside it; the error names whatever could not be removed.
std::expected<std::string, BackupError> back_up_score_db(ScoreDatabase& db, const std::string& path,
                                                         BackupName naming = BackupName::Exactly);

// True when file (the bytes of a whole file) is an SQLite database without a single table or
// index, as a backup of an empty database is: one page, the schema's, with nothing on it.
inline constexpr std::size_t kLargestDatabasePage = 65536;
bool is_empty_database(std::string_view file);

// The name the default backup takes when the one before is there already: "-2", "-3", ...
// before its ".db".
std::string numbered_backup_path(std::string_view path, unsigned number);

}  // namespace pelta
