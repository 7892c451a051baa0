// Where the rows of an import go. The run hands every row to one sink, chosen once when the run
// starts: the database writer (each row its own transaction), a counter that writes nothing (the
// dry run), and in front of either, filters that change what reaches them.
#pragma once

#include <expected>
#include <memory>

#include "existing_rows.hpp"
#include "score_db.hpp"
#include "score_row.hpp"

namespace pelta {

enum class RowOutcome { Inserted, Skipped };

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Takes one row: inserted (or, in a dry run, counted as one that would be), or skipped.
  virtual std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) = 0;
  // After the last row of a run that has not failed.
  virtual std::expected<void, SqliteError> finish() { return {}; }
};

// Inserts every row at once with insert_score_row, committed on its own.
std::unique_ptr<RowSink> make_row_writer(ScoreDatabase& db);

// Writes nothing. With check, the first row fails as the first insert would if the insert
// statement cannot be compiled (no Scores table, a missing column, not a database); every other
// row counts as inserted.
std::unique_ptr<RowSink> make_row_counter(ScoreDatabase& db, bool check = true);

// The line that follows the diagnostic when a failure has rolled an atomic import back.
inline constexpr std::string_view kRolledBackText =
    "The import was rolled back: nothing was written to the database.\n";

// Begins one transaction for the whole import (BEGIN IMMEDIATE: it waits for other writers as an
// insert does, then fails with SQLITE_BUSY), inserts every row inside it and commits in finish.
// Destroyed without a commit, it rolls back and says so on standard error.
std::expected<std::unique_ptr<RowSink>, SqliteError> make_transaction_writer(ScoreDatabase& db);

// Skips each row that equals a row still left in existing (using that one up) and hands every
// other row to next.
std::unique_ptr<RowSink> make_existing_rows_filter(ExistingRows existing,
                                                   std::unique_ptr<RowSink> next);

}  // namespace pelta
