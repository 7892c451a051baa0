#include "row_sink.hpp"

#include <sqlite3.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "run_end.hpp"

namespace pelta {
namespace {

// Runs sql, which takes one rowid, once for each of rowids; visit sees each step's result code.
template <typename Visit>
std::expected<void, SqliteError> for_each_rowid(ScoreDatabase& db, std::string_view sql,
                                                std::span<const std::int64_t> rowids, Visit visit) {
  sqlite3* handle = db.handle();
  Statement statement;
  int code = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement.handle,
                                nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  for (const std::int64_t rowid : rowids) {
    code = sqlite3_bind_int64(statement.handle, 1, rowid);
    if (code == SQLITE_OK) code = sqlite3_step(statement.handle);
    if (code != SQLITE_DONE && code != SQLITE_ROW)
      return std::unexpected(sqlite_error(handle, code));
    visit(code);
    sqlite3_reset(statement.handle);
  }
  return {};
}

// Nonzero while the connection's transaction leaves a foreign key unresolved (a deferred key is
// checked only at the commit).
int unresolved_foreign_keys(sqlite3* handle) {
  int current = 0, highest = 0;
  if (sqlite3_db_status(handle, SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0) != SQLITE_OK)
    return 0;
  return current;
}

// Deletes each of rowids in a savepoint of its own: a deletion that changes any other row (a
// trigger, a foreign key's action), fails on a foreign key or leaves a deferred one unresolved is
// undone at once, so that the repair never changes what it did not put there. A trigger that
// ignores the deletion keeps the row.
std::expected<RemovedRows, SqliteError> delete_rows(ScoreDatabase& db, std::string_view rowid_name,
                                                    std::span<const std::int64_t> rowids) {
  RemovedRows removed;
  if (rowids.empty()) return removed;
  sqlite3* handle = db.handle();
  const auto compiled = [&](std::string_view sql, Statement& statement) {
    return sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement.handle,
                              nullptr);
  };
  const auto run = [&](Statement& statement) {
    const int code = sqlite3_step(statement.handle);
    sqlite3_reset(statement.handle);
    return code;
  };
  Statement savepoint, release, undo, deleting;
  const std::string delete_sql = "DELETE FROM Scores WHERE " + std::string(rowid_name) + "=?";
  for (auto [statement, sql] :
       {std::pair<Statement*, std::string_view>{&savepoint, "SAVEPOINT pelta2velune_row"},
        {&release, "RELEASE pelta2velune_row"},
        {&undo, "ROLLBACK TO pelta2velune_row"},
        {&deleting, delete_sql}})
    if (const int code = compiled(sql, *statement); code != SQLITE_OK)
      return std::unexpected(sqlite_error(handle, code));
  for (const std::int64_t rowid : rowids) {
    int code = run(savepoint);
    if (code != SQLITE_DONE) return std::unexpected(sqlite_error(handle, code));
    const sqlite3_int64 before = sqlite3_total_changes64(handle);
    const int unresolved_before = unresolved_foreign_keys(handle);
    code = sqlite3_bind_int64(deleting.handle, 1, rowid);
    if (code == SQLITE_OK) code = sqlite3_step(deleting.handle);
    const bool on_foreign_key = code == SQLITE_CONSTRAINT_FOREIGNKEY;
    if (code != SQLITE_DONE && !on_foreign_key) {
      SqliteError failed = sqlite_error(handle, code);
      sqlite3_reset(deleting.handle);
      return std::unexpected(std::move(failed));
    }
    sqlite3_reset(deleting.handle);
    const sqlite3_int64 changes = on_foreign_key ? 0 : sqlite3_changes64(handle);
    const bool others_changed = sqlite3_total_changes64(handle) - before > changes;
    // A deferred foreign key would fail only at the commit.
    const bool leaves_key_unresolved = unresolved_foreign_keys(handle) > unresolved_before;
    if (on_foreign_key || others_changed || leaves_key_unresolved) {
      code = run(undo);
      if (code != SQLITE_DONE) return std::unexpected(sqlite_error(handle, code));
      removed.undone.push_back(rowid);
    } else if (changes == 1) {
      removed.deleted.push_back(rowid);
    }
    code = run(release);
    if (code != SQLITE_DONE) return std::unexpected(sqlite_error(handle, code));
  }
  return removed;
}

// How many of rowids Scores holds.
std::expected<std::size_t, SqliteError> count_present(ScoreDatabase& db,
                                                      std::string_view rowid_name,
                                                      std::span<const std::int64_t> rowids) {
  std::size_t present = 0;
  std::expected<void, SqliteError> looked = for_each_rowid(
      db, "SELECT 1 FROM Scores WHERE " + std::string(rowid_name) + "=?", rowids, [&](int code) {
        if (code == SQLITE_ROW) ++present;
      });
  if (!looked) return std::unexpected(std::move(looked.error()));
  return present;
}

class RowWriter final : public RowSink {
 public:
  explicit RowWriter(ScoreDatabase& db) : db_(db) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    std::expected<void, SqliteError> inserted = insert_score_row(db_, row);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return RowOutcome::Inserted;
  }
  std::expected<RemovedRows, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) override {
    return delete_rows(db_, rowid_name, rowids);
  }

 private:
  ScoreDatabase& db_;
};

class RowCounter final : public RowSink {
 public:
  RowCounter(ScoreDatabase& db, bool check) {
    if (!check) return;
    std::expected<void, SqliteError> checked = check_insert_statement(db);
    if (!checked) problem_ = std::move(checked.error());
  }
  std::expected<RowOutcome, SqliteError> put(const ScoreRow&) override {
    // Reported once, at the row where the real run would end; a fixed database would take the
    // rows after it.
    if (problem_) {
      SqliteError problem = std::move(*problem_);
      problem_.reset();
      return std::unexpected(std::move(problem));
    }
    return RowOutcome::Inserted;
  }
  std::expected<RemovedRows, SqliteError> remove_rows(
      std::string_view, std::span<const std::int64_t> rowids) override {
    return RemovedRows{std::vector<std::int64_t>(rowids.begin(), rowids.end()), {}};
  }

 private:
  std::optional<SqliteError> problem_;
};

// Nothing but its own companion files can stand between a closed connection and what the next
// one reads: a journal or a log still beside the database may yet be rolled back or recovered.
bool companions_left(const std::string& database) {
  for (std::string_view suffix : {"-journal", "-wal"}) {
    const std::expected<bool, IoError> there =
        platform::path_exists(database + std::string(suffix));
    if (!there || *there) return true;
  }
  return false;
}

// What the database holds after a commit that failed. A failed COMMIT may have rolled back, or
// have left the import whole in a write-ahead log that the next connection recovers, or in the
// database file behind a journal that the next connection rolls back; this connection's own
// view says nothing about that. So it is closed, and a new connection counts the rows and looks
// for the ones the import removed: a count alone cannot tell an import that inserted as many rows
// as it removed from one that changed nothing.
TransactionEnd outcome_of_failed_commit(ScoreDatabase& db, std::optional<std::int64_t> before,
                                        std::int64_t inserted, std::string_view rowid_name,
                                        std::span<const std::int64_t> removed) {
  if (in_transaction(db)) (void)execute(db, "ROLLBACK");
  const std::string file = database_file(db);
  if (std::expected<void, SqliteError> closed = close_score_db(db); !closed) {
    write_diagnostic_text(std::string(kCloseFailureText) + closed.error().describe() + "\n");
    return TransactionEnd::Unknown;
  }
  if (!before || file.empty()) return TransactionEnd::Unknown;
  // Known only when the count, the search and the close all succeeded.
  bool known = false;
  std::int64_t after = 0;
  std::size_t present = 0;
  if (std::expected<ScoreDatabase, SqliteError> fresh =
          open_score_db(file, OpenMode::ExistingOnly)) {
    std::expected<std::int64_t, SqliteError> counted = count_score_rows(*fresh);
    std::expected<std::size_t, SqliteError> found = count_present(*fresh, rowid_name, removed);
    known = counted && found;
    if (known) {
      after = *counted;
      present = *found;
    }
    if (!close_score_db(*fresh)) known = false;
  }
  if (!known || companions_left(file)) return TransactionEnd::Unknown;
  const auto removed_count = static_cast<std::int64_t>(removed.size());
  if (after == *before && present == removed.size()) return TransactionEnd::RolledBack;
  if (after == *before + inserted - removed_count && present == 0)
    return TransactionEnd::WrittenAfterAll;
  return TransactionEnd::Unknown;
}

std::string_view text_of(TransactionEnd end, bool removed) {
  switch (end) {
    case TransactionEnd::RolledBack:
      return kRolledBackText;
    case TransactionEnd::WrittenAfterAll:
      return removed ? kWrittenAfterAllWithRemovalsText : kWrittenAfterAllText;
    case TransactionEnd::NotEnded:
    case TransactionEnd::Unknown:
      break;
  }
  return kCommitUnknownText;
}

class TransactionWriter final : public RowSink {
 public:
  TransactionWriter(ScoreDatabase& db, TransactionEnd* ended)
      : db_(db), writer_(db), ended_(ended) {}
  TransactionWriter(const TransactionWriter&) = delete;
  TransactionWriter& operator=(const TransactionWriter&) = delete;
  ~TransactionWriter() override {
    if (committed_) return;
    TransactionEnd end = TransactionEnd::RolledBack;
    if (commit_failed_) {
      end = outcome_of_failed_commit(db_, rows_before_, inserted_, rowid_name_, removed_);
    } else if (in_transaction(db_)) {
      // No commit was ever tried, so nothing of the import can be in the database, whatever the
      // rollback itself meets.
      execute(db_, "ROLLBACK");
    }
    write_diagnostic_text(text_of(end, !removed_.empty()));
    if (ended_ != nullptr) *ended_ = end;
  }
  std::expected<void, SqliteError> begin() {
    std::expected<void, SqliteError> begun = execute(db_, "BEGIN IMMEDIATE");
    // Counted inside the transaction, which keeps other writers out until the commit. A database
    // that cannot be counted fails at its first insert; only a failed commit needs the count.
    if (begun) {
      if (std::expected<std::int64_t, SqliteError> counted = count_score_rows(db_))
        rows_before_ = *counted;
    }
    return begun;
  }
  void nothing_to_roll_back() { committed_ = true; }
  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    std::expected<RowOutcome, SqliteError> put = writer_.put(row);
    if (put) ++inserted_;
    return put;
  }
  std::expected<RemovedRows, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) override {
    std::expected<RemovedRows, SqliteError> removed = writer_.remove_rows(rowid_name, rowids);
    // Kept whole: a failure part-way ends the run before the commit, which then rolls back.
    if (removed) {
      removed_.insert(removed_.end(), removed->deleted.begin(), removed->deleted.end());
      rowid_name_ = rowid_name;
    }
    return removed;
  }
  std::expected<void, SqliteError> finish() override {
    std::expected<void, SqliteError> committed = execute(db_, "COMMIT");
    committed_ = committed.has_value();
    commit_failed_ = !committed_;
    return committed;
  }

 private:
  ScoreDatabase& db_;
  RowWriter writer_;
  bool committed_ = false;
  bool commit_failed_ = false;
  TransactionEnd* ended_;
  std::optional<std::int64_t> rows_before_;
  std::int64_t inserted_ = 0;
  std::vector<std::int64_t> removed_;  // the row ids this transaction deleted
  std::string rowid_name_ = "rowid";   // the name they go by in Scores
};

class ExistingRowsFilter final : public RowSink {
 public:
  ExistingRowsFilter(ExistingRows existing, std::unique_ptr<RowSink> next)
      : existing_(std::move(existing)), next_(std::move(next)) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    if (existing_.take(row)) return RowOutcome::Skipped;
    return next_->put(row);
  }
  std::expected<RemovedRows, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) override {
    return next_->remove_rows(rowid_name, rowids);
  }
  std::expected<void, SqliteError> finish() override { return next_->finish(); }

 private:
  ExistingRows existing_;
  std::unique_ptr<RowSink> next_;
};

}  // namespace

std::expected<std::unique_ptr<RowSink>, SqliteError> make_transaction_writer(
    ScoreDatabase& db, TransactionEnd* ended) {
  auto writer = std::make_unique<TransactionWriter>(db, ended);
  if (std::expected<void, SqliteError> begun = writer->begin(); !begun) {
    // Nothing began, so there is nothing to roll back or to report as rolled back.
    writer->nothing_to_roll_back();
    return std::unexpected(std::move(begun.error()));
  }
  return writer;
}

std::unique_ptr<RowSink> make_existing_rows_filter(ExistingRows existing,
                                                   std::unique_ptr<RowSink> next) {
  return std::make_unique<ExistingRowsFilter>(std::move(existing), std::move(next));
}

std::unique_ptr<RowSink> make_row_writer(ScoreDatabase& db) {
  return std::make_unique<RowWriter>(db);
}

std::unique_ptr<RowSink> make_row_counter(ScoreDatabase& db, bool check) {
  return std::make_unique<RowCounter>(db, check);
}

}  // namespace pelta
