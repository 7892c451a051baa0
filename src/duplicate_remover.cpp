#include "duplicate_remover.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "existing_rows.hpp"
#include "run_end.hpp"
#include "score_file.hpp"
#include "score_row.hpp"

namespace pelta {
namespace {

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

using KeyCounts = std::unordered_map<RowKey, std::uint32_t, RowKeyHash>;

// The values of a row without its chart: what a score file says of a play whose chart is unknown.
RowKey values_of(RowKey key) {
  key.chart_hash = {};
  return key;
}

// The values of every accepted line of a score file whose chart was not opened, added to values;
// a line that does not convert can be no stored row and is passed over. Nothing when the file was
// read whole, otherwise why it could not be.
std::optional<std::string> add_unseen_lines(const std::string& score_path, KeyCounts& values) {
  std::expected<ScoreLineReader, IoError> lines = read_score_lines(score_path);
  if (!lines) return lines.error().describe();
  for (;;) {
    std::expected<std::optional<std::string_view>, IoError> line = lines->next_line();
    if (!line) return line.error().describe();
    const std::optional<std::string_view> text = *line;
    if (!text) return std::nullopt;
    if (!is_accepted_score_line(*text)) continue;
    std::optional<ScoreLine> fields = split_score_line(*text);
    if (!fields) continue;
    std::optional<RowKey> key;
    // Converted as an import converts it, without a diagnostic: this line ends no run.
    (void)failure_of([&] { key = key_of(to_score_row(*fields, 0, {})); });
    if (key) ++values[values_of(*key)];
  }
}

class DuplicateRemover final : public RowSink {
 public:
  DuplicateRemover(ScoreDatabase& db, RunRecord& run, std::unique_ptr<RowSink> next)
      : db_(db), run_(run), next_(std::move(next)) {}

  void begin_job(std::size_t job) override { job_ = job; }

  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    auto [entry, added] = library_.try_emplace(key_of(row));
    if (added) entry->second.first_job = job_;
    ++entry->second.count;
    return next_->put(row);
  }

  std::expected<void, SqliteError> remove_rows(std::span<const std::int64_t> rowids) override {
    return next_->remove_rows(rowids);
  }

  std::expected<void, SqliteError> finish() override {
    if (!library_.empty()) {
      std::optional<RemovalLimit> limit = limit_of_removal();
      std::expected<std::vector<Surplus>, SqliteError> surplus = find_surplus(limit);
      if (!surplus) return std::unexpected(std::move(surplus.error()));
      std::vector<std::int64_t> rowids;
      rowids.reserve(surplus->size());
      for (const Surplus& row : *surplus) rowids.push_back(row.rowid);
      if (std::expected<void, SqliteError> removed = next_->remove_rows(rowids); !removed)
        return removed;
      for (const Surplus& row : *surplus) ++run_.records[row.job].removed;
      if (limit && limit->kept > 0) run_.removal_limit = std::move(limit);
    }
    return next_->finish();
  }

 private:
  // What the run could not see limits what may go. A folder that could not be read may hold any
  // score: nothing goes. A score file whose chart was not opened (or, in a dry run, that a
  // problem cut short) is read for its values: for every key, as many more rows stay as such
  // files hold lines of the same values, whatever chart the rows name, as the file's own rows
  // would name its chart, whose hash is unknown. One of them that cannot be read: nothing goes.
  std::optional<RemovalLimit> limit_of_removal() {
    if (!run_.walk_failures.empty()) return RemovalLimit{RemovalLimit::Why::FoldersNotRead, 0, {}};
    std::optional<RemovalLimit> limit;
    for (std::size_t i = 0; i < run_.records.size(); ++i) {
      const JobOutcome outcome = run_.records[i].outcome;
      if (outcome != JobOutcome::ChartNotOpened && outcome != JobOutcome::EndedTheRun) continue;
      limit = RemovalLimit{RemovalLimit::Why::ChartsNotOpened, 0, {}};
      const std::string& path = run_.jobs[i].score_path;
      if (std::optional<std::string> unread = add_unseen_lines(path, unseen_))
        return RemovalLimit{RemovalLimit::Why::ScoreFileNotRead, 0, path + " (" + *unread + ")"};
    }
    return limit;
  }

  // Stored rows come in rowid order, so the first ones of each key are the earliest, which stay.
  // The rows that only the limit keeps are counted in it.
  std::expected<std::vector<Surplus>, SqliteError> find_surplus(
      std::optional<RemovalLimit>& limit) {
    const bool nothing_goes = limit && limit->why != RemovalLimit::Why::ChartsNotOpened;
    KeyCounts seen;
    std::vector<Surplus> surplus;
    std::expected<void, SqliteError> read =
        for_each_stored_key(db_, [&](std::int64_t rowid, const RowKey& key) {
          auto found = library_.find(key);
          if (found == library_.end()) return;
          const std::uint32_t stored = ++seen[key];
          if (stored <= found->second.count) return;
          std::uint32_t allowed = found->second.count;
          if (auto unseen = unseen_.find(values_of(key)); unseen != unseen_.end())
            allowed += unseen->second;
          if (nothing_goes || stored <= allowed) {
            if (limit) ++limit->kept;
            return;
          }
          surplus.push_back(Surplus{rowid, found->second.first_job});
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return surplus;
  }

  ScoreDatabase& db_;
  RunRecord& run_;
  std::unique_ptr<RowSink> next_;
  std::size_t job_ = 0;
  std::unordered_map<RowKey, LibraryCount, RowKeyHash> library_;
  KeyCounts unseen_;  // the values of the lines of score files whose chart was not opened
};

class RowDropper final : public RowSink {
 public:
  explicit RowDropper(std::unique_ptr<RowSink> next) : next_(std::move(next)) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow&) override {
    return RowOutcome::NotInserted;
  }
  std::expected<void, SqliteError> remove_rows(std::span<const std::int64_t> rowids) override {
    return next_->remove_rows(rowids);
  }
  std::expected<void, SqliteError> finish() override { return next_->finish(); }

 private:
  std::unique_ptr<RowSink> next_;
};

}  // namespace

std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RunRecord& run,
                                                std::unique_ptr<RowSink> next) {
  return std::make_unique<DuplicateRemover>(db, run, std::move(next));
}

std::unique_ptr<RowSink> make_row_dropper(std::unique_ptr<RowSink> next) {
  return std::make_unique<RowDropper>(std::move(next));
}

std::string removed_rows_text(const RunRecord& run, bool dry_run) {
  if (run.counts_unknown) return "The import would remove an unknown number of duplicate rows.\n";
  const std::uint64_t removed = run.total(&JobRecord::removed);
  const std::string rows =
      with_separators(removed) + " duplicate " + (removed == 1 ? "row" : "rows");
  std::string text =
      dry_run ? "The import would remove " + rows + ".\n" : "Removed " + rows + ".\n";
  if (run.removal_limit) text += removal_limit_text(*run.removal_limit, dry_run);
  return text;
}

std::string removal_limit_text(const RemovalLimit& limit, bool dry_run) {
  const std::string kept =
      with_separators(limit.kept) + " more " +
      (limit.kept == 1 ? "row that may be a duplicate" : "rows that may be duplicates") +
      (dry_run ? " would be" : (limit.kept == 1 ? " was" : " were")) + " kept";
  switch (limit.why) {
    case RemovalLimit::Why::FoldersNotRead:
      return "Removal was limited: " + kept +
             ", as the folders listed above could not be read and their score files may hold "
             "them; make the folders readable and run again.\n";
    case RemovalLimit::Why::ScoreFileNotRead:
      return "Removal was limited: " + kept + ", as the score file " + limit.detail +
             " could not be read and may hold them; make it readable and run again.\n";
    case RemovalLimit::Why::ChartsNotOpened:
      break;
  }
  return "Removal was limited: " + kept +
         ", as the score files of the charts not opened may hold them; put those charts back "
         "and run again.\n";
}

}  // namespace pelta
