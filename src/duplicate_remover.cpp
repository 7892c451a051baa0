#include "duplicate_remover.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chart_identity.hpp"
#include "existing_rows.hpp"
#include "file_version.hpp"
#include "run_end.hpp"
#include "score_file.hpp"
#include "score_row.hpp"

namespace pelta {
namespace {

// A score line at the time its score file has: what an import of that file stores.
struct TimedKey {
  RowKey key;
  std::int64_t time;
  bool operator==(const TimedKey&) const = default;
};

struct TimedKeyHash {
  std::size_t operator()(const TimedKey& k) const {
    return RowKeyHash{}(k.key) ^
           static_cast<std::size_t>(static_cast<std::uint64_t>(k.time) * 0xD6E8FEB86659FD93ull);
  }
};

// How often the library holds one line at one time, and the first job that holds it there.
struct LineCount {
  std::uint32_t count = 0;
  std::size_t first_job = 0;
};

// One line's values at any time: how often the library holds them, the first job that does, and
// the newest time of a score file that holds them.
struct ValuesCount {
  std::uint32_t count = 0;
  std::size_t first_job = 0;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
};

// The stored rows with one line's values, in row id order: those at the current time of a score
// file that holds the line, those at an earlier time (not later than the newest such file), and
// how many there are in all (later ones, and ones whose time is no whole number, included).
struct StoredRows {
  std::vector<std::pair<std::int64_t, std::int64_t>> current;  // row id, time
  std::vector<std::int64_t> older;
  std::uint64_t total = 0;
};

// A stored row to remove, and the job it is counted on.
struct Surplus {
  std::int64_t rowid;
  std::size_t job;
};

// The lines of the score files whose chart is unknown, by their values (chart hash zero) at the
// file's time and at any time.
struct Unseen {
  std::unordered_map<TimedKey, std::uint32_t, TimedKeyHash> timed;
  std::unordered_map<RowKey, std::uint32_t, RowKeyHash> values;
  std::uint32_t at(const RowKey& values_key, std::int64_t time) const {
    auto found = timed.find(TimedKey{values_key, time});
    return found == timed.end() ? 0 : found->second;
  }
  std::uint32_t any_time(const RowKey& values_key) const {
    auto found = values.find(values_key);
    return found == values.end() ? 0 : found->second;
  }
};

// The values of a row without its chart: what a score file says of a play whose chart is unknown.
RowKey values_of(RowKey key) {
  key.chart_hash = {};
  return key;
}

// The values of every accepted line of a score file whose chart was not opened, at the file's
// time, added to unseen; a line that does not convert can be no stored row and is passed over.
// Nothing when the file was read whole, otherwise why it could not be.
std::optional<std::string> add_unseen_lines(RowKeys& keys, const std::string& score_path,
                                            Unseen& unseen) {
  // One version of the file, with that version's time, as the import reads it.
  std::expected<std::optional<ScoreLines>, IoError> lines =
      read_score_lines_of_one_version(score_path);
  if (!lines) return lines.error().describe();
  if (!*lines) return std::string(kChangedWhileReadText);
  std::expected<platform::FileTime, IoError> modified =
      (*lines)->modified ? *(*lines)->modified : platform::modification_time(score_path);
  if (!modified) return modified.error().describe();
  std::expected<std::int64_t, SystemTimeError> time = seconds_since_1970(*modified);
  if (!time) return time.error().describe();
  for (;;) {
    std::expected<std::optional<std::string_view>, IoError> line = (*lines)->reader.next_line();
    if (!line) return line.error().describe();
    const std::optional<std::string_view> text = *line;
    if (!text) return std::nullopt;
    if (!is_accepted_score_line(*text)) continue;
    std::optional<ScoreLine> fields = split_score_line(*text);
    if (!fields) continue;
    std::optional<RowKey> key;
    // Converted as an import converts it, without a diagnostic: this line ends no run.
    (void)failure_of([&] { key = keys.of_values(to_score_row(*fields, *time, {})); });
    if (!key) continue;
    ++unseen.timed[TimedKey{*key, *time}];
    ++unseen.values[*key];
  }
}

class DuplicateRemover final : public RowSink {
 public:
  DuplicateRemover(ScoreDatabase& db, RowKeys keys, std::string rowid_name, RemovalScope scope,
                   RunRecord& run, std::unique_ptr<RowSink> next)
      : db_(db),
        keys_(std::move(keys)),
        rowid_name_(std::move(rowid_name)),
        scope_(scope),
        run_(run),
        next_(std::move(next)) {}

  void begin_job(std::size_t job) override { job_ = job; }

  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    if (std::optional<RowKey> key = keys_.of_row(row)) {
      auto [line, new_line] = lines_.try_emplace(TimedKey{*key, row.timestamp});
      if (new_line) line->second.first_job = job_;
      ++line->second.count;
      auto [values, new_values] = values_.try_emplace(*key);
      if (new_values) values->second.first_job = job_;
      ++values->second.count;
      values->second.newest = std::max(values->second.newest, row.timestamp);
    }
    return next_->put(row);
  }

  std::expected<std::vector<std::int64_t>, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) override {
    return next_->remove_rows(rowid_name, rowids);
  }

  std::expected<void, SqliteError> finish() override {
    if (!values_.empty()) {
      if (std::expected<void, SqliteError> removed = remove_surplus(); !removed) return removed;
    }
    return next_->finish();
  }

 private:
  std::expected<void, SqliteError> remove_surplus() {
    std::optional<RemovalLimit> limit = limit_of_removal();
    std::vector<Surplus> copies, older;
    if (std::expected<void, SqliteError> found = find_surplus(limit, copies, older); !found)
      return found;
    // copies: every row to remove, in row id order; older: one entry per older copy left.
    std::vector<Surplus> removing = std::move(copies);
    for (const Surplus& row : older) ++run_.records[row.job].older_left;
    // What the run could not see may hold any score: then nothing goes.
    if (limit && limit->why != RemovalLimit::Why::ChartsNotOpened) {
      limit->kept += removing.size();
      removing.clear();
    }
    std::vector<std::int64_t> rowids;
    rowids.reserve(removing.size());
    for (const Surplus& row : removing) rowids.push_back(row.rowid);
    std::expected<std::vector<std::int64_t>, SqliteError> deleted =
        next_->remove_rows(rowid_name_, rowids);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // Both lists are in row id order.
    auto went = deleted->begin();
    for (const Surplus& row : removing) {
      if (went != deleted->end() && *went == row.rowid) {
        ++run_.records[row.job].removed;
        ++went;
      } else {
        ++run_.removal_refused;
      }
    }
    if (limit && limit->kept > 0) run_.removal_limit = std::move(limit);
    return {};
  }

  // What the run could not see limits what may go. A folder that could not be read may hold any
  // score: nothing goes. A score file whose chart was not opened or changed while it was read (or
  // that changed itself, or, in a dry run, that a problem cut short) is read for its values: for
  // every line, as many more rows stay as such files hold lines of the same values at the same
  // time, whatever chart the rows name, as the file's own rows would name its chart, whose hash
  // is unknown. One of them that cannot be read, or that changes at every reading: nothing goes.
  std::optional<RemovalLimit> limit_of_removal() {
    if (!run_.walk_failures.empty()) return RemovalLimit{RemovalLimit::Why::FoldersNotRead, 0, {}};
    std::optional<RemovalLimit> limit;
    for (std::size_t i = 0; i < run_.records.size(); ++i) {
      const JobOutcome outcome = run_.records[i].outcome;
      if (outcome != JobOutcome::ChartNotOpened && outcome != JobOutcome::EndedTheRun &&
          outcome != JobOutcome::ChartChanged && outcome != JobOutcome::ScoreFileChanged)
        continue;
      limit = RemovalLimit{RemovalLimit::Why::ChartsNotOpened, 0, {}};
      const std::string& path = run_.jobs[i].score_path;
      if (std::optional<std::string> unread = add_unseen_lines(keys_, path, unseen_))
        return RemovalLimit{RemovalLimit::Why::ScoreFileNotRead, 0, path + " (" + *unread + ")"};
    }
    return limit;
  }

  // The rows of one line to remove, with the unseen score files' lines counted or not: in the
  // scope of current times, and in the scope of older copies too.
  struct Removal {
    std::vector<Surplus> copies_only;
    std::vector<Surplus> older_too;
  };

  // A row at the current time of a score file that holds its line is a copy once the library's
  // count of the line at that time (and the unseen files' count at that time) is used up: the
  // lowest row ids stay. A row at an earlier time, not later than the newest file that holds the
  // line, is an older copy once the line's count over all times is used up by the rows at current
  // times and the older rows with lower row ids. Whatever the scope, as many rows of the line as
  // the library (and the unseen files) hold it stay in all: a row that --skip-existing took for a
  // line whose file was rewritten stands for that line, whatever its time. The rows kept for that
  // are the lowest row ids of those that would go, those at current times first.
  Removal removal_of(const RowKey& key, const ValuesCount& values, const StoredRows& stored,
                     bool with_unseen) const {
    const RowKey unseen_key = values_of(key);
    std::vector<Surplus> copies;
    std::vector<std::pair<std::int64_t, std::uint32_t>> seen;  // time, rows met at it
    std::uint64_t kept_current = 0;
    for (const auto& [rowid, time] : stored.current) {
      auto at = std::ranges::find(seen, time, &std::pair<std::int64_t, std::uint32_t>::first);
      if (at == seen.end()) at = seen.insert(seen.end(), {time, 0});
      const LineCount& line = lines_.at(TimedKey{key, time});
      const std::uint64_t allowed = line.count + (with_unseen ? unseen_.at(unseen_key, time) : 0);
      if (++at->second > allowed) {
        copies.push_back(Surplus{rowid, line.first_job});
      } else {
        ++kept_current;
      }
    }
    const std::uint64_t floor =
        values.count + (with_unseen ? unseen_.any_time(unseen_key) : std::uint64_t{0});
    std::vector<Surplus> older = copies;
    const std::uint64_t older_kept = floor > kept_current ? floor - kept_current : 0;
    for (std::size_t i = older_kept; i < stored.older.size(); ++i)
      older.push_back(Surplus{stored.older[i], values.first_job});
    // Enough rows of the line stay in all: the first of those that would go stay.
    const auto keep_floor = [&](std::vector<Surplus>& going) {
      const std::uint64_t left = stored.total - going.size();
      if (left < floor)
        going.erase(going.begin(),
                    going.begin() + static_cast<std::ptrdiff_t>(
                                        std::min<std::uint64_t>(floor - left, going.size())));
    };
    keep_floor(copies);
    keep_floor(older);
    return Removal{std::move(copies), std::move(older)};
  }

  // Reads the stored rows in row id order and decides, line by line, which go. The rows that only
  // the unseen score files keep are counted in the limit.
  std::expected<void, SqliteError> find_surplus(std::optional<RemovalLimit>& limit,
                                                std::vector<Surplus>& copies,
                                                std::vector<Surplus>& older) {
    std::unordered_map<RowKey, StoredRows, RowKeyHash> stored;
    std::expected<void, SqliteError> read = for_each_stored_row(
        db_, keys_, rowid_name_,
        [&](std::int64_t rowid, const RowKey& key, std::optional<std::int64_t> time) {
          auto values = values_.find(key);
          if (values == values_.end()) return;
          StoredRows& rows = stored[key];
          ++rows.total;
          if (!time) return;
          if (lines_.contains(TimedKey{key, *time})) {
            rows.current.emplace_back(rowid, *time);
          } else if (*time <= values->second.newest) {
            rows.older.push_back(rowid);
          }
        });
    if (!read) return read;
    const bool older_scope = scope_ == RemovalScope::OlderCopiesToo;
    std::uint64_t kept_by_limit = 0;
    for (const auto& [key, rows] : stored) {
      const ValuesCount& values = values_.at(key);
      Removal removal = removal_of(key, values, rows, true);
      if (limit) {
        const Removal unlimited = removal_of(key, values, rows, false);
        kept_by_limit += older_scope ? unlimited.older_too.size() - removal.older_too.size()
                                     : unlimited.copies_only.size() - removal.copies_only.size();
      }
      if (older_scope) {
        copies.insert(copies.end(), removal.older_too.begin(), removal.older_too.end());
      } else {
        copies.insert(copies.end(), removal.copies_only.begin(), removal.copies_only.end());
        // What the wider scope would remove besides, counted once per row on the line's first job.
        for (std::size_t i = removal.copies_only.size(); i < removal.older_too.size(); ++i)
          older.push_back(Surplus{0, values.first_job});
      }
    }
    std::ranges::sort(copies, {}, &Surplus::rowid);
    if (limit) limit->kept += kept_by_limit;
    return {};
  }

  ScoreDatabase& db_;
  RowKeys keys_;
  std::string rowid_name_;
  RemovalScope scope_;
  RunRecord& run_;
  std::unique_ptr<RowSink> next_;
  std::size_t job_ = 0;
  std::unordered_map<TimedKey, LineCount, TimedKeyHash> lines_;
  std::unordered_map<RowKey, ValuesCount, RowKeyHash> values_;
  Unseen unseen_;  // the lines of score files whose chart was not opened
};

class RowDropper final : public RowSink {
 public:
  explicit RowDropper(std::unique_ptr<RowSink> next) : next_(std::move(next)) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow&) override {
    return RowOutcome::NotInserted;
  }
  std::expected<std::vector<std::int64_t>, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) override {
    return next_->remove_rows(rowid_name, rowids);
  }
  std::expected<void, SqliteError> finish() override { return next_->finish(); }

 private:
  std::unique_ptr<RowSink> next_;
};

std::string rows_text(std::uint64_t count, std::string_view one, std::string_view many) {
  return with_separators(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RowKeys keys, RemovalScope scope,
                                                RunRecord& run, std::unique_ptr<RowSink> next) {
  // The run refuses the repair of such a table before it makes a remover.
  const std::optional<std::string>& named = keys.table().rowid_name;
  if (!named) throw std::logic_error("a repair of rows that cannot be named");
  std::string rowid_name = *named;
  return std::make_unique<DuplicateRemover>(db, std::move(keys), std::move(rowid_name), scope, run,
                                            std::move(next));
}

std::unique_ptr<RowSink> make_row_dropper(std::unique_ptr<RowSink> next) {
  return std::make_unique<RowDropper>(std::move(next));
}

std::string removed_rows_text(const RunRecord& run, bool dry_run) {
  if (run.counts_unknown) return "The import would remove an unknown number of duplicate rows.\n";
  const std::string rows =
      rows_text(run.total(&JobRecord::removed), "duplicate row", "duplicate rows");
  std::string text =
      dry_run ? "The import would remove " + rows + ".\n" : "Removed " + rows + ".\n";
  if (run.removal_refused > 0)
    text += rows_text(run.removal_refused, "duplicate row stayed", "duplicate rows stayed") +
            ": the database did not delete " + (run.removal_refused == 1 ? "it" : "them") +
            " (a trigger on Scores may keep " + (run.removal_refused == 1 ? "it" : "them") + ").\n";
  if (const std::uint64_t older = run.total(&JobRecord::older_left); older > 0) {
    const std::string copies = rows_text(older, "older copy", "older copies");
    text += (dry_run ? "The import would leave " + copies : "Left " + copies) + " in place: " +
            (older == 1 ? "it may be another installation's play; --remove-older-copies removes it."
                        : "they may be another installation's plays; --remove-older-copies "
                          "removes them.") +
            "\n";
  }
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
