// Removing what earlier imports put into Scores more often than the Pelta library holds it: after
// an import run twice, every score is there twice. Rows are compared as --skip-existing compares
// them (existing_rows.hpp), the time left out.
#pragma once

#include <memory>
#include <string>

#include "row_sink.hpp"
#include "run_record.hpp"
#include "score_db.hpp"

namespace pelta {

// Counts every row of the library it is handed, by its key, remembers the first job that handed
// over each key, and passes the row on to next. In finish, before next finishes (so inside the
// transaction next began, after next's inserts), it reads Scores in rowid order: of the stored
// rows that equal a row of the library, each key keeps its first ones, as many as the library
// holds, and every later one is surplus, which next removes (the dry run's counter only counts
// it). Stored rows that equal no row of the library are never looked at again.
//
// What the run could not see is never removed. When a folder below score could not be read,
// nothing is surplus. The score files whose chart was not opened (and, in a dry run, those a
// problem cut short) are read: each key keeps, besides the library's count, as many rows as those
// files hold lines with its values (the chart left out, as theirs is unknown); when one of them
// cannot be read, nothing is surplus. The rows kept only for that are counted in
// run.removal_limit. Each surplus row is counted in the removed count of the first job that holds
// its values, once every delete has succeeded; until then the records are left alone.
std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RunRecord& run,
                                                std::unique_ptr<RowSink> next);

// Inserts nothing: every row is left out (RowOutcome::NotInserted) without reaching next, whose
// finish alone it passes on. For a run that removes duplicates and inserts nothing, inside the
// transaction next began.
std::unique_ptr<RowSink> make_row_dropper(std::unique_ptr<RowSink> next);

// The line after the closing texts: "Removed 3 duplicate rows.", or in a dry run "The import
// would remove 3 duplicate rows." (one row: "row"; "an unknown number of" when the stored rows
// could not be read); when the removal was limited, the line that says so follows it.
std::string removed_rows_text(const RunRecord& run, bool dry_run);

// One line: how many rows the limit kept, why, and what to do.
std::string removal_limit_text(const RemovalLimit& limit, bool dry_run);

}  // namespace pelta
