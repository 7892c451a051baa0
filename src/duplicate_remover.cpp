#include "duplicate_remover.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "existing_rows.hpp"

namespace pelta {
namespace {

constexpr std::string_view kDeleteRowSql = "DELETE FROM Scores WHERE rowid=?";

// How often the library holds one key, and the first job that holds it.
struct LibraryCount {
  std::uint32_t count = 0;
  std::size_t first_job = 0;
};

// A stored row that the library holds fewer times than Scores does, and the job it is counted on.
struct Surplus {
  std::int64_t rowid;
  std::size_t job;
};

// Finalizes the statement on every way out.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(handle); }
};

class DuplicateRemover final : public RowSink {
 public:
  DuplicateRemover(ScoreDatabase& db, RunRecord& run, bool delete_rows,
                   std::unique_ptr<RowSink> next)
      : db_(db), run_(run), delete_rows_(delete_rows), next_(std::move(next)) {}

  void begin_job(std::size_t job) override { job_ = job; }

  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    auto [entry, added] = library_.try_emplace(key_of(row));
    if (added) entry->second.first_job = job_;
    ++entry->second.count;
    return next_->put(row);
  }

  std::expected<void, SqliteError> finish() override {
    if (!library_.empty()) {
      std::expected<std::vector<Surplus>, SqliteError> surplus = find_surplus();
      if (!surplus) return std::unexpected(std::move(surplus.error()));
      if (delete_rows_) {
        if (std::expected<void, SqliteError> deleted = delete_all(*surplus); !deleted)
          return deleted;
      }
      for (const Surplus& row : *surplus) ++run_.records[row.job].removed;
    }
    return next_->finish();
  }

 private:
  // Stored rows come in rowid order, so the first ones of each key are the earliest, which stay.
  std::expected<std::vector<Surplus>, SqliteError> find_surplus() {
    std::unordered_map<RowKey, std::uint32_t, RowKeyHash> seen;
    std::vector<Surplus> surplus;
    std::expected<void, SqliteError> read =
        for_each_stored_key(db_, [&](std::int64_t rowid, const RowKey& key) {
          auto found = library_.find(key);
          if (found == library_.end()) return;
          if (++seen[key] > found->second.count)
            surplus.push_back(Surplus{rowid, found->second.first_job});
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return surplus;
  }

  std::expected<void, SqliteError> delete_all(const std::vector<Surplus>& surplus) {
    sqlite3* handle = db_.handle();
    Statement statement;
    int code =
        sqlite3_prepare_v2(handle, kDeleteRowSql.data(), static_cast<int>(kDeleteRowSql.size()),
                           &statement.handle, nullptr);
    if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
    for (const Surplus& row : surplus) {
      code = sqlite3_bind_int64(statement.handle, 1, row.rowid);
      if (code == SQLITE_OK) code = sqlite3_step(statement.handle);
      if (code != SQLITE_DONE) return std::unexpected(sqlite_error(handle, code));
      sqlite3_reset(statement.handle);
    }
    return {};
  }

  ScoreDatabase& db_;
  RunRecord& run_;
  bool delete_rows_;
  std::unique_ptr<RowSink> next_;
  std::size_t job_ = 0;
  std::unordered_map<RowKey, LibraryCount, RowKeyHash> library_;
};

class RowDropper final : public RowSink {
 public:
  explicit RowDropper(std::unique_ptr<RowSink> next) : next_(std::move(next)) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow&) override {
    return RowOutcome::NotInserted;
  }
  std::expected<void, SqliteError> finish() override { return next_->finish(); }

 private:
  std::unique_ptr<RowSink> next_;
};

}  // namespace

std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RunRecord& run, bool delete_rows,
                                                std::unique_ptr<RowSink> next) {
  return std::make_unique<DuplicateRemover>(db, run, delete_rows, std::move(next));
}

std::unique_ptr<RowSink> make_row_dropper(std::unique_ptr<RowSink> next) {
  return std::make_unique<RowDropper>(std::move(next));
}

std::string removed_rows_text(const RunRecord& run, bool dry_run) {
  if (run.counts_unknown) return "The import would remove an unknown number of duplicate rows.\n";
  const std::uint64_t removed = run.total(&JobRecord::removed);
  const std::string rows =
      with_separators(removed) + " duplicate " + (removed == 1 ? "row" : "rows");
  return dry_run ? "The import would remove " + rows + ".\n" : "Removed " + rows + ".\n";
}

}  // namespace pelta
