// What the command line asks of a run. The default value is the interactive run: both paths from
// the choosers, the progress line, the closing texts and the wait for return, every row inserted
// as its own transaction.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pelta {

struct RunOptions {
  std::optional<std::string> pelta;   // the Pelta folder; its prompt and chooser are skipped
  std::optional<std::string> db;      // an existing Velune database; its prompt and chooser too
  bool no_wait = false;               // no "Press return to close..." at the end
  bool quiet = false;                 // no progress line
  bool summary = false;               // a summary block after the closing texts
  std::optional<std::string> report;  // a CSV file with one record per score file
  bool dry_run = false;               // everything but writing; every problem listed
  bool skip_existing = false;         // rows already in Scores are not inserted again
  bool atomic = false;                // the whole import is one transaction
  // A copy of the database before the first write: to this file, or beside the database under
  // a dated name when the text is empty.
  std::optional<std::string> backup;
  // The backup's file was named (--backup=FILE), and that name is used exactly; the dated default
  // name takes the next free number when a backup of the same second is there.
  bool backup_named = false;
  // How many of the dated default backups of the database stay after a run that made one and
  // succeeded (0: all); nothing: the default number.
  std::optional<std::size_t> keep_backups;
  bool wait_on_failure = false;  // a failure also waits for return before the program exits
  // Rows that are provably second copies of a score line of this library (its values and the
  // time its score file has now) are deleted, the earliest kept; the run is then one transaction
  // and makes a backup first (not in a dry run).
  bool remove_duplicates = false;
  // With remove_duplicates: rows that differ from a score line only in an earlier time go too.
  bool remove_older_copies = false;
  // The threads that read ahead of the run (PELTA2VELUNE_READERS; 0: none); nothing: the default.
  std::optional<std::size_t> readers;
};

}  // namespace pelta
