// Repairing a double import: removing the rows of Scores that are provably second copies of a
// score line of the library the run sees now. Rows are compared as --skip-existing compares them
// (existing_rows.hpp), and besides by their time: a copy has the time its score file has now.
#pragma once

#include <memory>
#include <string>

#include "existing_rows.hpp"
#include "row_sink.hpp"
#include "run_record.hpp"
#include "score_db.hpp"

namespace pelta {

// Which rows the repair may remove.
enum class RemovalScope {
  // Only provable copies: rows with the values of a score line and the time its score file has
  // now, beyond the number of times the library holds that line at that time (the lowest row ids
  // stay). An import made twice without playing in between is always repaired.
  CopiesAtCurrentTimes,
  // Those, and the rows that differ from a score line only in an earlier time (an import of the
  // file before Pelta rewrote it, or another installation's identical play): per line, as many
  // rows as the library holds stay, first those at a current file time, then the lowest row ids;
  // a row later than the newest score file that holds the line always stays.
  OlderCopiesToo,
};

// Counts every row of the library it is handed by its key and its time, remembers the first job
// that handed over each, and passes the row on to next. In finish, before next finishes (so
// inside the transaction next began, after next's inserts), it reads Scores in row id order and
// hands next the rows to remove (the dry run's counter only counts them). Stored rows that equal
// no row of the library are never looked at again. Rows that differ only in an earlier time and
// stay because of the scope are counted as older copies left.
//
// What the run could not see is never removed. When a folder below score could not be read,
// nothing is removed. The score files whose chart was not opened (and, in a dry run, those a
// problem cut short) are read: each line keeps, besides the library's count, as many rows as
// those files hold lines with its values at their time (the chart left out, as theirs is
// unknown); when one of them cannot be read, nothing is removed. The rows kept only for that are
// counted in run.removal_limit. Each row that went is counted in the removed count of the first
// job that holds its line, once every delete has succeeded; a row SQLite kept (a trigger that
// ignores the deletion) is counted in run.removal_refused instead.
//
// keys must describe Scores with a name for its row ids.
std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RowKeys keys, RemovalScope scope,
                                                RunRecord& run, std::unique_ptr<RowSink> next);

// Inserts nothing: every row is left out (RowOutcome::NotInserted) without reaching next, whose
// finish alone it passes on. For a run that removes duplicates and inserts nothing, inside the
// transaction next began.
std::unique_ptr<RowSink> make_row_dropper(std::unique_ptr<RowSink> next);

// The lines after the closing texts: "Removed 3 duplicate rows.", or in a dry run "The import
// would remove 3 duplicate rows." (one row: "row"; "an unknown number of" when the stored rows
// could not be read); then, when there are any, the rows SQLite kept, the older copies left in
// place and the option that removes them, and the line that says why removal was limited.
std::string removed_rows_text(const RunRecord& run, bool dry_run);

// One line: how many rows the limit kept, why, and what to do.
std::string removal_limit_text(const RemovalLimit& limit, bool dry_run);

}  // namespace pelta
