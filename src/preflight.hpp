// What is checked before the run opens or writes anything: the files a run writes besides the
// database must not be the database, and the places it writes to must take a write. A mistyped
// command line then ends the run while the database is still as it was.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "run_options.hpp"

namespace pelta {

// The backup this run makes: the file --backup names, the default name beside the database
// when it names none, or nothing without --backup.
std::optional<std::string> backup_path_for(const RunOptions& options, const std::string& db_path,
                                           std::chrono::system_clock::time_point now);

// The first problem with the report and the backup, or nothing. Each must be another file than
// the database and its -journal, -wal and -shm files (the same file as the system resolves
// both paths), and the report another file than the backup; the report never replaces an SQLite
// database, whatever it is called; the report's folder must exist and take a new file (one is
// created there and removed again).
std::optional<std::string> check_output_paths(const std::optional<std::string>& report,
                                              const std::optional<std::string>& backup,
                                              const std::string& db_path);

}  // namespace pelta
