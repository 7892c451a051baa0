// Keeping the backups beside a database within bounds. The dated backups the program makes by
// default pile up with every run that makes one: once a run has succeeded, those beyond the newest
// few go. A backup stopped part-way leaves its copy under a temporary name (and maybe SQLite's
// journal beside it): the next run that backs up there removes it, once its writer is gone.
// Which files go is decided by the pure functions here; the rest only lists, checks and removes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup.hpp"
#include "run_options.hpp"

namespace pelta {

// How many of the default backups of a database stay when --keep-backups does not say.
inline constexpr std::size_t kDefaultBackupsKept = 5;

// A file beside the database, as the choice of the backups to remove sees it.
struct FileBeside {
  std::string name;
  bool sqlite_database = false;  // a regular file that begins as every SQLite database does
};

// What backups_to_remove decided, by name, each list newest first.
struct BackupChoice {
  std::vector<std::string> kept;
  std::vector<std::string> removed;
};

// The default backups among files are those named prefix (the database's name without its last
// extension, and ".backup-"), a time yyyymmddThhmmssZ, maybe "-N" (N from 2, written without a
// leading zero) and ".db", that are SQLite databases; with ignore_case (Windows) the prefix's
// ASCII letters match in either case. Of them, made (the backup the run made) and the newest
// others, by the time in their names and then by N, stay, keep in all; the others go. keep 0
// keeps every one. Every other file stays, named like a backup or not.
BackupChoice backups_to_remove(std::string_view prefix, std::span<const FileBeside> files,
                               std::string_view made, std::size_t keep, bool ignore_case);

// A file named as a backup's copy is while it is made: the backup's name, ".incomplete-", eight
// lower-case hex digits (the copy), and maybe "-journal", "-wal" or "-shm" (SQLite's files beside
// the copy).
struct LeftoverName {
  std::string backup;  // the name the backup would have had
  std::string copy;    // the copy's own name
  bool is_copy = false;
};
std::optional<LeftoverName> leftover_name(std::string_view name);

// True when backup is the name of one of the default backups of the database whose backups are
// named after prefix (as backups_to_remove reads them).
bool is_default_backup_name(std::string_view prefix, std::string_view backup, bool ignore_case);

// After a run that succeeded and made the default backup made: removes the default backups of the
// same database (the folder and prefix of default_path, the default name the run was given)
// beyond the newest keep. The line that says so ("Removed 2 older backups of the database; kept
// the newest 5: ..."), naming any that could not be removed; nothing when none went. Nothing here
// ends the run: the import has succeeded.
std::optional<std::string> remove_older_backups(const std::string& default_path,
                                                const std::string& made, std::size_t keep);

// A --backup=FILE beside the database named as one of its dated backups would be taken for one,
// and removed by a later run with them: the problem, or nothing (also for a dated backup).
std::optional<std::string> check_named_backup(const RunOptions& options,
                                              const std::string& db_path);

// Before a backup is made to path (exactly that name, or a default name of the database):
// removes the copies that backups stopped part-way left beside it, for that name or (for a
// default name) for any default backup of the database, with SQLite's files beside them, once
// their writer is gone (platform::remove_if_not_held). The line that says so, naming any that
// could not be removed; nothing when there were none.
std::optional<std::string> remove_stopped_backups(const std::string& path, BackupName naming);

}  // namespace pelta
