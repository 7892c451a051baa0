#include "row_sink.hpp"

#include <optional>
#include <utility>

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
  explicit RowCounter(ScoreDatabase& db) {
    std::expected<void, SqliteError> checked = check_insert_statement(db);
    if (!checked) problem_ = std::move(checked.error());
  }
  std::expected<RowOutcome, SqliteError> put(const ScoreRow&) override {
    // Reported once, at the row where the real run would end; a fixed database would take the
    // rows after it.
    if (problem_) return std::unexpected(*std::exchange(problem_, std::nullopt));
    return RowOutcome::Inserted;
  }

 private:
  std::optional<SqliteError> problem_;
};

}  // namespace

std::unique_ptr<RowSink> make_row_writer(ScoreDatabase& db) {
  return std::make_unique<RowWriter>(db);
}

std::unique_ptr<RowSink> make_row_counter(ScoreDatabase& db) {
  return std::make_unique<RowCounter>(db);
}

}  // namespace pelta
