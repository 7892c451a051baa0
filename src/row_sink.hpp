// Where the rows of an import go. The run hands every row to one sink, chosen once when the run
// starts: the database writer (each row its own transaction), a counter that writes nothing (the
// dry run), and in front of either, filters that change what reaches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "existing_rows.hpp"
#include "score_db.hpp"
#include "score_row.hpp"

namespace pelta {

// NotInserted: neither inserted nor present already (a run that only removes duplicates).
enum class RowOutcome { Inserted, Skipped, NotInserted };

// What became of the rows a repair deleted: the row ids SQLite deleted, and those whose deletion
// was undone at once, as it changed other rows of the database (a trigger, a foreign key's
// action) or failed on a foreign key. A row in neither SQLite kept (a trigger ignored the delete).
struct RemovedRows {
  std::vector<std::int64_t> deleted;
  std::vector<std::int64_t> undone;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Takes one row: inserted (or, in a dry run, counted as one that would be), or skipped.
  virtual std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) = 0;
  // Before the rows of the job with this number in the job list; only a sink that keeps track of
  // where its rows came from needs it, and it stands first in the chain.
  virtual void begin_job(std::size_t /*job*/) {}
  // Deletes the stored rows with these row ids (named rowid_name in Scores) where the rows go:
  // the database writer deletes them (inside the transaction, when there is one), each on its
  // own and undone when it changes any other row, the dry run's counter leaves them, and a filter
  // passes them on. Before finish. Returns what became of them; in a dry run all went.
  virtual std::expected<RemovedRows, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) = 0;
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

// The line after a failed commit whose rows the database holds all the same.
inline constexpr std::string_view kWrittenAfterAllText =
    "The import was written to the database after all: SQLite reported a failure while making "
    "it durable, but every row of it is there. Do not import it again without "
    "--skip-existing.\n";

// The same, after a commit that also removed rows.
inline constexpr std::string_view kWrittenAfterAllWithRemovalsText =
    "The import was written to the database after all: SQLite reported a failure while making "
    "it durable, but every row of it is there and the duplicate rows it removed are gone. Do not "
    "import it again without --skip-existing.\n";

// The line after a failed commit when what the database holds cannot be found out.
inline constexpr std::string_view kCommitUnknownText =
    "It is unknown whether the import is in the database: SQLite reported a failure while "
    "committing it, and the database could not be examined. To finish safely, import again with "
    "--skip-existing, which adds only the scores that are not there yet.\n";

// How a transaction that was not committed ended, as far as the writer could find out.
enum class TransactionEnd { NotEnded, RolledBack, WrittenAfterAll, Unknown };

// Begins one transaction for the whole import (BEGIN IMMEDIATE: it waits for other writers as an
// insert does, then fails with SQLITE_BUSY), inserts every row inside it and commits in finish.
// Destroyed without a commit, it rolls back and says so on standard error. When the commit
// itself failed, the rollback is not taken on trust: the connection is closed, and through a new
// one the rows are counted and the rows the import removed looked for. Rolled back: the count is
// the one before the import and every removed row is there; written after all: the count moved by
// the rows inserted less the rows removed and none of the removed rows is there; anything else is
// unknown. The line says what was found. That is also kept in *ended,
// when given, for a record that must not say more than is known.
std::expected<std::unique_ptr<RowSink>, SqliteError> make_transaction_writer(
    ScoreDatabase& db, TransactionEnd* ended = nullptr);

// Skips each row that equals a row still left in existing (using that one up) and hands every
// other row to next.
std::unique_ptr<RowSink> make_existing_rows_filter(ExistingRows existing,
                                                   std::unique_ptr<RowSink> next);

}  // namespace pelta
