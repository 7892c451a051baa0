// What is checked before the run opens or writes anything: the files a run writes besides the
// database must not be the database, and the places it writes to must take a write. A mistyped
// command line then ends the run while the database is still as it was.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "run_options.hpp"

namespace pelta {

// The backup this run makes: the file --backup names, the default name beside the database (the
// file SQLite opens, for a URI) when it names none, or nothing without --backup.
std::optional<std::string> backup_path_for(const RunOptions& options, const std::string& db_path,
                                           std::chrono::system_clock::time_point now);

// A report that names a folder (an existing one, or a name ending in a separator), or nothing:
// the report must be a file.
std::optional<std::string> check_report_names_a_file(const std::string& report);

// The first problem with the report and the backup, or nothing. The database is the file SQLite
// opens for db_path (a URI read as SQLite reads it), and the report is the file it is written to
// (a link followed to its end). Neither the report nor the backup, nor any of the -journal, -wal
// and -shm files SQLite would name after either, may be the database or one of its -journal,
// -wal and -shm files (compared as the system resolves both paths: the working folder joined in,
// links followed where they exist), nor lie in the database's folder named as its super-journal;
// on Windows neither may end with a dot or a space; the report must be a file, and neither the
// backup nor one of those companions of it; the report never replaces an SQLite database,
// whatever it is called; the report's folder must exist and take a new file (one is created
// there and removed again), and an existing report must be one the run may replace (not another
// user's file in a sticky folder). A report written into rather than replaced must take writes,
// and is never opened or read here: a stream (a fifo, a terminal, a pipe; not a socket), a
// descriptor the program was started with open for writing, or standard output's own file. The
// names must fit the system's limits, the backup's also while it is made under a longer name, and
// the backup's full path SQLite's; each message says the limit.
std::optional<std::string> check_output_paths(const std::optional<std::string>& report,
                                              const std::optional<std::string>& backup,
                                              const std::string& db_path);

// For a database named on the command line or at a prompt: the message for a URI parameter the
// importer refuses, or for a name that is no regular file (a fifo would hold the run for ever, a
// device would take the rows and keep none); nothing otherwise. A name that is not there, or a
// folder, is the caller's to judge.
std::optional<std::string> check_database_name(const std::string& db_path);

// The message when the database's full path (as SQLite makes it) is longer than SQLite opens,
// with that limit; nothing otherwise.
std::optional<std::string> check_database_path_size(const std::string& db_path);

// Why the import could not write to the database, as a clause that follows its name ("cannot be
// written: Permission denied (os error 13)", "is opened read-only by its URI (mode=ro), ..."), or
// nothing when it can: the file must take writes and its folder new files, as SQLite makes the
// journal (or the log and its index) there. Found by asking the system, without writing.
std::optional<std::string> why_database_takes_no_writes(const std::string& db_path);

}  // namespace pelta
