// Repairing a double import: removing the rows of Scores that are provably second copies of a
// score line of the library the run sees now. Rows are compared as --skip-existing compares them
// (existing_rows.hpp), and besides by their time: a copy has the time its score file has now,
// within a file system's 2-second steps. What happens to each row is decided by repair_rule.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "existing_rows.hpp"
#include "row_sink.hpp"
#include "run_record.hpp"
#include "score_db.hpp"

namespace pelta {

// Which rows the repair may remove.
enum class RemovalScope {
  // Only provable copies: rows with the values of a score line at the time its score file has
  // now, beyond the number of times the library holds that line at that time (the rows that stay
  // are those with Velune's data or a reference first, then the lowest row ids). An import made
  // twice without playing in between is always repaired.
  CopiesAtCurrentTimes,
  // Those, and the rows that differ from a score line only in an earlier time (an import of the
  // file before Pelta rewrote it, or another installation's identical play): per line, as many
  // rows as the library holds stay, first those at a current file time, then those with
  // Velune's data or a reference, then the lowest row ids; a row later than the newest score
  // file that holds the line always stays.
  OlderCopiesToo,
};

// A copy at an earlier time, as the player is shown it: the chart of the first score file that
// holds its line, its score and its time.
struct EarlierCopy {
  std::string chart_path;
  std::uint32_t score;
  std::int64_t time;
};

// Asks the person at the console whether the copies at earlier times were imported from this
// Pelta folder before (true: remove them) or are another installation's plays (false: keep
// them). Empty when nobody is there to ask.
using EarlierCopiesQuestion = std::function<bool(const std::vector<EarlierCopy>& copies)>;

// Counts every row of the library it is handed by its key and its time, remembers the first job
// that handed over each, and passes the row on to next. In finish, before next finishes (so
// inside the transaction next began, after next's inserts), it reads Scores in row id order,
// decides each stored row's fate with decide_line and hands next the rows to remove (the dry
// run's counter only counts them). Stored rows that equal no row of the library are never looked
// at again.
//
// The library holds, besides what it is handed, the lines of the score files behind links below
// root's score folder, which are read (never imported). What the run could not see is never
// removed. When a folder below score (or behind such a link) could not be read, nothing is
// removed. The score files whose chart was not opened (and, in a dry run, those a problem cut
// short) are read: each line keeps, besides the library's count, as many rows as those files
// hold lines with its values at their time (the chart left out, as theirs is unknown); when one
// of them cannot be read, nothing is removed. The rows kept only for that are counted in
// run.removal_limit. Each row that went is counted in the removed count of the first job that
// holds its line, once every delete has succeeded; a row SQLite kept is counted in
// run.removal_refused, one whose deletion was undone in run.removal_undone. Copies kept for
// Velune's data or a reference are counted in the run; copies at earlier and later times in the
// first job that holds their line. When copies at earlier times are left and ask is given, it is
// asked about them; when it answers yes they go too, as with OlderCopiesToo.
//
// keys must describe Scores with a name for its row ids.
std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RowKeys keys, RemovalScope scope,
                                                RunRecord& run, std::unique_ptr<RowSink> next,
                                                std::string root,
                                                EarlierCopiesQuestion ask = nullptr);

// Inserts nothing: every row is left out (RowOutcome::NotInserted) without reaching next, whose
// finish alone it passes on. For a run that removes duplicates and inserts nothing, inside the
// transaction next began.
std::unique_ptr<RowSink> make_row_dropper(std::unique_ptr<RowSink> next);

// The lines after the closing texts: "Removed 3 duplicate rows.", or in a dry run "The import
// would remove 3 duplicate rows." (one row: "row"; "an unknown number of" when the stored rows
// could not be read); then, when there are any, the rows SQLite kept or the repair put back, the
// copies kept for Velune's data or a reference, the older copies left in place (and the option
// that removes them, or the player's answer), the later copies left, and the line that says why
// removal was limited.
std::string removed_rows_text(const RunRecord& run, bool dry_run);

// One line: how many rows the limit kept, why, and what to do.
std::string removal_limit_text(const RemovalLimit& limit, bool dry_run);

// The question about copies at earlier times: each copy on a line of its own (its chart, score
// and time in UTC), then what is asked, and the prompt.
std::string earlier_copies_question(const std::vector<EarlierCopy>& copies);

// True when the answer to the question removes the copies: "r", "remove", "y" or "yes", in any
// case, with blanks around it. Anything else keeps them, an empty answer and the end of input
// among them.
bool answer_removes(std::string_view answer);

}  // namespace pelta
