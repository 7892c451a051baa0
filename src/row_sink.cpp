#include "row_sink.hpp"

#include <optional>
#include <utility>

#include "platform/platform.hpp"
#include "run_end.hpp"

namespace pelta {
namespace {

class RowWriter final : public RowSink {
 public:
  explicit RowWriter(ScoreDatabase& db) : db_(db) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    std::expected<void, SqliteError> inserted = insert_score_row(db_, row);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return RowOutcome::Inserted;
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
// view says nothing about that. So it is closed, and a new connection counts the rows.
std::string_view outcome_of_failed_commit(ScoreDatabase& db, std::optional<std::int64_t> before,
                                          std::int64_t inserted) {
  if (in_transaction(db)) (void)execute(db, "ROLLBACK");
  const std::string file = database_file(db);
  if (std::expected<void, SqliteError> closed = close_score_db(db); !closed) {
    write_diagnostic_text(std::string(kCloseFailureText) + closed.error().describe() + "\n");
    return kCommitUnknownText;
  }
  if (!before || file.empty()) return kCommitUnknownText;
  std::optional<std::int64_t> after;
  if (std::expected<ScoreDatabase, SqliteError> fresh =
          open_score_db(file, OpenMode::ExistingOnly)) {
    if (std::expected<std::int64_t, SqliteError> counted = count_score_rows(*fresh))
      after = *counted;
    if (!close_score_db(*fresh)) after.reset();
  }
  if (!after || companions_left(file)) return kCommitUnknownText;
  if (*after == *before) return kRolledBackText;
  if (*after == *before + inserted) return kWrittenAfterAllText;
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
    std::string_view said = kRolledBackText;
    if (commit_failed_) {
      said = outcome_of_failed_commit(db_, rows_before_, inserted_);
    } else if (in_transaction(db_)) {
      // No commit was ever tried, so nothing of the import can be in the database, whatever the
      // rollback itself meets.
      execute(db_, "ROLLBACK");
    }
    write_diagnostic_text(said);
    if (ended_ != nullptr)
      *ended_ = said == kRolledBackText        ? TransactionEnd::RolledBack
                : said == kWrittenAfterAllText ? TransactionEnd::WrittenAfterAll
                                               : TransactionEnd::Unknown;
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
};

class ExistingRowsFilter final : public RowSink {
 public:
  ExistingRowsFilter(ExistingRows existing, std::unique_ptr<RowSink> next)
      : existing_(std::move(existing)), next_(std::move(next)) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    if (existing_.take(key_of(row))) return RowOutcome::Skipped;
    return next_->put(row);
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
