#include "row_sink.hpp"

#include <optional>
#include <utility>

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

class TransactionWriter final : public RowSink {
 public:
  explicit TransactionWriter(ScoreDatabase& db) : db_(db), writer_(db) {}
  TransactionWriter(const TransactionWriter&) = delete;
  TransactionWriter& operator=(const TransactionWriter&) = delete;
  ~TransactionWriter() override {
    if (committed_) return;
    // A failed commit may already have ended the transaction.
    if (in_transaction(db_)) execute(db_, "ROLLBACK");
    write_diagnostic_text(kRolledBackText);
  }
  std::expected<void, SqliteError> begin() { return execute(db_, "BEGIN IMMEDIATE"); }
  void nothing_to_roll_back() { committed_ = true; }
  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    return writer_.put(row);
  }
  std::expected<void, SqliteError> finish() override {
    std::expected<void, SqliteError> committed = execute(db_, "COMMIT");
    committed_ = committed.has_value();
    return committed;
  }

 private:
  ScoreDatabase& db_;
  RowWriter writer_;
  bool committed_ = false;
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

std::expected<std::unique_ptr<RowSink>, SqliteError> make_transaction_writer(ScoreDatabase& db) {
  auto writer = std::make_unique<TransactionWriter>(db);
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
