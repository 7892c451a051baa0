// A copy of the Velune database made before an import writes to it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "score_db.hpp"

namespace pelta {

// Why no backup could be made or trusted.
struct BackupError {
  std::string message;
  std::string describe() const { return message; }
  std::string diagnostic() const { return "BackupError: " + message; }
};

// Beside the database: its name without the last extension, ".backup-", the UTC time as
// yyyymmddThhmmssZ, ".db": scores.db becomes scores.backup-20261215T093000Z.db.
std::string default_backup_path(std::string_view db_path,
                                std::chrono::system_clock::time_point now);

// Copies the open database into a new file at path with SQLite's online backup and checks the
// copy with PRAGMA quick_check (on the copy only). An existing file is never replaced. When the
// copy cannot be made or is not sound, the new file is removed again, with every journal, log or
// index file SQLite made beside it; the error names whatever could not be removed.
std::expected<void, BackupError> back_up_score_db(ScoreDatabase& db, const std::string& path);

}  // namespace pelta
