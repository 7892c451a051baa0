#include "duplicate_remover.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chart_identity.hpp"
#include "discovery.hpp"
#include "existing_rows.hpp"
#include "file_version.hpp"
#include "repair_rule.hpp"
#include "run_end.hpp"
#include "score_file.hpp"
#include "score_row.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

// A row that is in no score file the run read.
constexpr std::size_t kNoJob = std::numeric_limits<std::size_t>::max();

// The library's holdings of one score line: at each time a score file the run read has now, how
// often, and the first job that holds it there; and the first job that holds it at all.
struct Line {
  struct HeldAt {
    std::int64_t time;
    std::uint64_t count;
    std::size_t first_job;
  };
  std::vector<HeldAt> held;
  std::size_t first_job = kNoJob;

  void add(std::int64_t time, std::size_t job) {
    if (first_job == kNoJob) first_job = job;
    auto at = std::ranges::find(held, time, &HeldAt::time);
    if (at == held.end()) at = held.insert(held.end(), HeldAt{time, 0, job});
    ++at->count;
  }
  // The job a copy at this time is counted on: the first that holds the line there, or else the
  // first that holds it at all.
  std::size_t job_at(std::optional<std::int64_t> time) const {
    if (time) {
      auto at = std::ranges::find(held, *time, &HeldAt::time);
      if (at != held.end()) return at->first_job;
    }
    return first_job;
  }
};

// Holdings of lines by their key, from score files that are not imported: those behind links
// (whose chart is known), and those whose chart is unknown (by their values alone).
using Holdings = std::unordered_map<RowKey, std::vector<Holding>, RowKeyHash>;

void add_holding(Holdings& holdings, const RowKey& key, std::int64_t time) {
  std::vector<Holding>& at = holdings[key];
  auto found = std::ranges::find(at, time, &Holding::time);
  if (found == at.end()) {
    at.push_back(Holding{time, 1});
  } else {
    ++found->count;
  }
}

// The values of a row without its chart: what a score file says of a play whose chart is unknown.
RowKey values_of(RowKey key) {
  key.chart_hash = {};
  return key;
}

// Every accepted line of a score file that is not imported, at the file's time, keyed with the
// chart's hash, or by its values alone when chart_hash is empty, added to holdings; a line that
// does not convert can be no stored row and is passed over. Nothing when the file was read
// whole, otherwise why it could not be.
std::optional<std::string> add_lines_of(RowKeys& keys, const std::string& score_path,
                                        const std::string& chart_hash, Holdings& holdings) {
  // One version of the file, with that version's time, as the import reads it.
  std::expected<std::optional<ScoreLines>, IoError> lines =
      read_score_lines_of_one_version(score_path);
  if (!lines) return lines.error().describe();
  std::optional<ScoreLines>& held_still = *lines;
  if (!held_still) return std::string(kChangedWhileReadText);
  std::expected<platform::FileTime, IoError> modified =
      held_still->modified ? *held_still->modified : platform::modification_time(score_path);
  if (!modified) return modified.error().describe();
  std::expected<std::int64_t, SystemTimeError> time = seconds_since_1970(*modified);
  if (!time) return time.error().describe();
  for (;;) {
    std::expected<std::optional<std::string_view>, IoError> line = held_still->reader.next_line();
    if (!line) return line.error().describe();
    const std::optional<std::string_view> text = *line;
    if (!text) return std::nullopt;
    if (!is_accepted_score_line(*text)) continue;
    std::optional<ScoreLine> fields = split_score_line(*text);
    if (!fields) continue;
    std::optional<RowKey> key;
    // Converted as an import converts it, without a diagnostic: this line ends no run.
    (void)failure_of([&] {
      const ScoreRow row = to_score_row(*fields, *time, chart_hash);
      key = chart_hash.empty() ? keys.of_values(row) : keys.of_row(row);
    });
    if (key) add_holding(holdings, *key, *time);
  }
}

// The hash of the chart at path, or nothing when it cannot be opened or read.
std::optional<std::string> hash_of_chart(const std::string& path) {
  std::expected<platform::File, IoError> chart = platform::open_for_reading(path);
  if (!chart) return std::nullopt;
  ChartBytes bytes;
  // One version of the chart, as the import hashes it; one that never holds still is unknown.
  std::expected<std::optional<ChartDigest>, IoError> digest =
      chart_digest_of_one_version(*chart, bytes, std::nullopt);
  if (!digest) return std::nullopt;
  const std::optional<ChartDigest>& held_still = *digest;
  if (!held_still) return std::nullopt;
  return chart_hash_text(*held_still);
}

// What a limit leaves alone: the counts of rows kept for what the run could not see.
bool limit_keeps_everything(const RemovalLimit& limit) {
  return limit.why != RemovalLimit::Why::ChartsNotOpened &&
         limit.why != RemovalLimit::Why::LinkedChartsNotOpened;
}

// One line's stored rows and what is known of its holdings, with and without the score files
// whose chart is unknown.
struct LineRows {
  const RowKey* key;
  const Line* line;
  LineFacts seen;  // the rows, and the holdings of the files the run read and those behind links
  std::vector<Holding> unseen;
  LineFacts with_unseen() const {
    LineFacts facts = seen;
    facts.held.insert(facts.held.end(), unseen.begin(), unseen.end());
    return facts;
  }
};

std::size_t count_removed(const std::vector<RowDecision>& decisions) {
  return static_cast<std::size_t>(
      std::ranges::count(decisions, RowFate::Removed, &RowDecision::fate));
}

class DuplicateRemover final : public RowSink {
 public:
  DuplicateRemover(ScoreDatabase& db, RowKeys keys, RemovalScope scope, RunRecord& run,
                   std::unique_ptr<RowSink> next, std::string root, EarlierCopiesQuestion ask)
      : db_(db),
        keys_(std::move(keys)),
        rowid_name_(keys_.table().rowid_name.value_or("rowid")),
        scope_(scope),
        run_(run),
        next_(std::move(next)),
        root_(std::move(root)),
        ask_(std::move(ask)) {}

  void begin_job(std::size_t job) override { job_ = job; }

  std::expected<RowOutcome, SqliteError> put(const ScoreRow& row) override {
    if (std::optional<RowKey> key = keys_.of_row(row)) lines_[*key].add(row.timestamp, job_);
    return next_->put(row);
  }

  std::expected<RemovedRows, SqliteError> remove_rows(
      std::string_view rowid_name, std::span<const std::int64_t> rowids) override {
    return next_->remove_rows(rowid_name, rowids);
  }

  std::expected<void, SqliteError> finish() override {
    if (!lines_.empty()) {
      if (std::expected<void, SqliteError> removed = remove_surplus(); !removed) return removed;
    }
    return next_->finish();
  }

 private:
  std::expected<void, SqliteError> remove_surplus() {
    std::optional<RemovalLimit> limit = limit_of_removal();
    std::vector<LineRows> lines;
    if (std::expected<void, SqliteError> read = read_stored_rows(lines); !read) return read;

    bool remove_earlier = scope_ == RemovalScope::OlderCopiesToo;
    std::vector<std::vector<RowDecision>> decisions;
    decisions.reserve(lines.size());
    for (const LineRows& line : lines)
      decisions.push_back(decide_line(line.with_unseen(), remove_earlier));
    const bool nothing_goes = limit && limit_keeps_everything(*limit);
    if (!remove_earlier && ask_ && !nothing_goes) {
      std::vector<std::pair<std::int64_t, EarlierCopy>> earlier;
      for (std::size_t l = 0; l < lines.size(); ++l)
        for (std::size_t i = 0; i < decisions[l].size(); ++i)
          if (decisions[l][i].fate == RowFate::EarlierCopy) {
            const KnownRow& row = lines[l].seen.rows[i];
            earlier.emplace_back(row.rowid,
                                 EarlierCopy{run_.jobs[lines[l].line->first_job].chart_path,
                                             lines[l].key->score, row.time.value_or(0)});
          }
      if (!earlier.empty()) {
        std::ranges::sort(earlier, {}, &std::pair<std::int64_t, EarlierCopy>::first);
        std::vector<EarlierCopy> copies;
        copies.reserve(earlier.size());
        for (auto& [rowid, copy] : earlier) copies.push_back(std::move(copy));
        remove_earlier = ask_(copies);
        run_.earlier_copies_answer = remove_earlier ? RunRecord::EarlierCopiesAnswer::Remove
                                                    : RunRecord::EarlierCopiesAnswer::Keep;
        if (remove_earlier)
          for (std::size_t l = 0; l < lines.size(); ++l)
            decisions[l] = decide_line(lines[l].with_unseen(), true);
      }
    }

    std::vector<std::pair<std::int64_t, std::size_t>> removing;  // row id, job counted on
    std::uint64_t kept_by_limit = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const Line& line = *lines[l].line;
      for (std::size_t i = 0; i < decisions[l].size(); ++i) {
        const RowDecision& decision = decisions[l][i];
        switch (decision.fate) {
          case RowFate::Removed:
            removing.emplace_back(lines[l].seen.rows[i].rowid, line.job_at(decision.held_time));
            break;
          case RowFate::KeptForVeluneData:
            ++run_.kept_for_velune_data;
            break;
          case RowFate::KeptForReference:
            ++run_.kept_for_reference;
            break;
          case RowFate::EarlierCopy:
            ++run_.records[line.first_job].older_left;
            break;
          case RowFate::LaterCopy:
            ++run_.records[line.first_job].later_left;
            break;
          case RowFate::Library:
          case RowFate::TimeUnknown:
            break;
        }
      }
      if (limit && !lines[l].unseen.empty()) {
        const std::size_t unlimited = count_removed(decide_line(lines[l].seen, remove_earlier));
        const std::size_t limited = count_removed(decisions[l]);
        if (unlimited > limited) kept_by_limit += unlimited - limited;
      }
    }
    if (limit) limit->kept += kept_by_limit;
    // What the run could not see may hold any score: then nothing goes.
    if (nothing_goes) {
      limit->kept += removing.size();
      removing.clear();
    }
    std::ranges::sort(removing);
    std::vector<std::int64_t> rowids;
    rowids.reserve(removing.size());
    for (const auto& [rowid, job] : removing) rowids.push_back(rowid);
    std::expected<RemovedRows, SqliteError> removed = next_->remove_rows(rowid_name_, rowids);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Every list is in row id order.
    auto went = removed->deleted.begin();
    auto undone = removed->undone.begin();
    for (const auto& [rowid, job] : removing) {
      if (went != removed->deleted.end() && *went == rowid) {
        ++run_.records[job].removed;
        ++went;
      } else if (undone != removed->undone.end() && *undone == rowid) {
        ++run_.removal_undone;
        ++undone;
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
  // The score files behind links are read as the library's, with their charts, or by their values
  // when their chart cannot be opened or never holds still.
  std::optional<RemovalLimit> limit_of_removal() {
    using Why = RemovalLimit::Why;
    if (!run_.walk_failures.empty()) return RemovalLimit{Why::FoldersNotRead, 0, {}};
    const Discovery behind = discover_behind_links(root_, run_.links_not_followed);
    if (!behind.walk_failures.empty()) {
      const platform::WalkError& failure = behind.walk_failures.front();
      return RemovalLimit{Why::LinkedFolderNotRead, 0,
                          failure.path + " (" + failure.error.describe() + ")"};
    }
    std::optional<RemovalLimit> limit;
    for (std::size_t i = 0; i < run_.records.size(); ++i) {
      const JobOutcome outcome = run_.records[i].outcome;
      if (outcome != JobOutcome::ChartNotOpened && outcome != JobOutcome::EndedTheRun &&
          outcome != JobOutcome::ChartChanged && outcome != JobOutcome::ScoreFileChanged)
        continue;
      limit = RemovalLimit{Why::ChartsNotOpened, 0, {}};
      const std::string& path = run_.jobs[i].score_path;
      if (std::optional<std::string> unread = add_lines_of(keys_, path, {}, unseen_))
        return RemovalLimit{Why::ScoreFileNotRead, 0, path + " (" + *unread + ")"};
    }
    for (const ImportJob& job : behind.jobs) {
      const std::optional<std::string> hash = hash_of_chart(job.chart_path);
      if (!hash && !limit) limit = RemovalLimit{Why::LinkedChartsNotOpened, 0, {}};
      if (std::optional<std::string> unread =
              add_lines_of(keys_, job.score_path, hash.value_or(""), hash ? linked_ : unseen_))
        return RemovalLimit{Why::ScoreFileNotRead, 0, job.score_path + " (" + *unread + ")"};
    }
    return limit;
  }

  // The stored rows of every line the library holds, in row id order, with what is known of
  // each: its time, whether it holds Velune's data and whether another row refers to it.
  std::expected<void, SqliteError> read_stored_rows(std::vector<LineRows>& lines) {
    std::unordered_map<RowKey, std::size_t, RowKeyHash> index;
    std::expected<void, SqliteError> read =
        for_each_stored_row(db_, keys_, [&](const StoredRow& row) {
          auto line = lines_.find(row.key);
          if (line == lines_.end()) return;
          auto [at, added] = index.try_emplace(row.key, lines.size());
          if (added) lines.push_back(LineRows{&line->first, &line->second, {}, {}});
          lines[at->second].seen.rows.push_back(
              KnownRow{row.rowid, row.time, row.velune_data, false});
        });
    if (!read) return read;
    std::expected<References, SqliteError> references =
        references_to_scores(db_, keys_.table(), rowid_name_);
    if (!references) return std::unexpected(std::move(references.error()));
    run_.referring_tables = references->tables;
    std::expected<std::vector<std::int64_t>, SqliteError> referenced =
        referenced_rowids(db_, *references);
    if (!referenced) return std::unexpected(std::move(referenced.error()));
    for (LineRows& line : lines) {
      for (KnownRow& row : line.seen.rows)
        row.referenced = std::ranges::binary_search(*referenced, row.rowid);
      for (const Line::HeldAt& held : line.line->held)
        line.seen.held.push_back(Holding{held.time, held.count});
      if (auto linked = linked_.find(*line.key); linked != linked_.end())
        line.seen.held.insert(line.seen.held.end(), linked->second.begin(), linked->second.end());
      if (auto unseen = unseen_.find(values_of(*line.key)); unseen != unseen_.end())
        line.unseen = unseen->second;
    }
    return {};
  }

  ScoreDatabase& db_;
  RowKeys keys_;
  std::string rowid_name_;
  RemovalScope scope_;
  RunRecord& run_;
  std::unique_ptr<RowSink> next_;
  std::string root_;
  EarlierCopiesQuestion ask_;
  std::size_t job_ = 0;
  std::unordered_map<RowKey, Line, RowKeyHash> lines_;
  Holdings linked_;  // the lines of the score files behind links
  Holdings unseen_;  // the lines of score files whose chart is unknown, by their values
};

class RowDropper final : public RowSink {
 public:
  explicit RowDropper(std::unique_ptr<RowSink> next) : next_(std::move(next)) {}
  std::expected<RowOutcome, SqliteError> put(const ScoreRow&) override {
    return RowOutcome::NotInserted;
  }
  std::expected<RemovedRows, SqliteError> remove_rows(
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

std::string_view one_or_many(std::uint64_t count, std::string_view one, std::string_view many) {
  return count == 1 ? one : many;
}

// "2023-11-14 22:13:20 UTC"; a time outside the years 1 to 9999 as its seconds.
std::string utc_text(std::int64_t time) {
  constexpr std::int64_t kFirst = -62135596800, kLast = 253402300799;
  if (time < kFirst || time > kLast) return std::to_string(time) + " s after 1970 (UTC)";
  const std::chrono::sys_seconds at{std::chrono::seconds(time)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(at - day);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                      static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace

std::unique_ptr<RowSink> make_duplicate_remover(ScoreDatabase& db, RowKeys keys, RemovalScope scope,
                                                RunRecord& run, std::unique_ptr<RowSink> next,
                                                std::string root, EarlierCopiesQuestion ask) {
  // The run refuses the repair of such a table before it makes a remover.
  if (!keys.table().rowid_name) throw std::logic_error("a repair of rows that cannot be named");
  return std::make_unique<DuplicateRemover>(db, std::move(keys), scope, run, std::move(next),
                                            std::move(root), std::move(ask));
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
  if (const std::uint64_t undone = run.removal_undone; undone > 0)
    text += rows_text(undone, "duplicate row stayed", "duplicate rows stayed") + ": deleting " +
            std::string(one_or_many(undone, "it", "them")) +
            " would have changed other rows of the database too (through a trigger on Scores or "
            "a foreign key that refers to it), so " +
            std::string(one_or_many(undone, "it was", "they were")) + " put back.\n";
  const std::string keep = dry_run ? "The import would keep " : "Kept ";
  if (const std::uint64_t kept = run.kept_for_velune_data; kept > 0)
    text += keep + rows_text(kept, "copy", "copies") +
            " in place: Velune keeps data of its own in " +
            std::string(one_or_many(kept, "it (in a column", "them (in columns")) +
            " the import does not write).\n";
  if (const std::uint64_t kept = run.kept_for_reference; kept > 0) {
    std::string tables;
    for (const std::string& table : run.referring_tables)
      tables += (tables.empty() ? "" : ", ") + table;
    text += keep + rows_text(kept, "copy", "copies") + " in place: " +
            std::string(one_or_many(kept, "another row of the database refers to it",
                                    "other rows of the database refer to them")) +
            " (the tables that refer to Scores: " + tables + ").\n";
  }
  if (const std::uint64_t older = run.total(&JobRecord::older_left); older > 0) {
    const std::string copies = rows_text(older, "older copy", "older copies");
    text += (dry_run ? "The import would leave " + copies : "Left " + copies) + " in place";
    if (run.earlier_copies_answer == RunRecord::EarlierCopiesAnswer::Keep) {
      text += std::string(", as you answered: another installation's ") +
              std::string(one_or_many(older, "play.", "plays.")) + "\n";
    } else {
      text += older == 1 ? ": it may be another installation's play; --remove-older-copies "
                           "removes it.\n"
                         : ": they may be another installation's plays; --remove-older-copies "
                           "removes them.\n";
    }
  }
  if (const std::uint64_t later = run.total(&JobRecord::later_left); later > 0) {
    const std::string copies = rows_text(later, "later copy", "later copies");
    text += (dry_run ? "The import would leave " + copies : "Left " + copies) + " in place: " +
            std::string(one_or_many(later,
                                    "it is later than every score file that holds its score, so "
                                    "it may be another installation's play.",
                                    "they are later than every score file that holds their "
                                    "score, so they may be another installation's plays.")) +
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
    case RemovalLimit::Why::LinkedFolderNotRead:
      return "Removal was limited: " + kept + ", as the folder " + limit.detail +
             " behind a link below the score folder could not be read and its score files may "
             "hold them; make it readable and run again.\n";
    case RemovalLimit::Why::LinkedChartsNotOpened:
      return "Removal was limited: " + kept +
             ", as score files behind links below the score folder, whose charts could not be "
             "opened, may hold them; put those charts back and run again.\n";
    case RemovalLimit::Why::ChartsNotOpened:
      break;
  }
  return "Removal was limited: " + kept +
         ", as the score files of the charts not opened may hold them; put those charts back "
         "and run again.\n";
}

std::string earlier_copies_question(const std::vector<EarlierCopy>& copies) {
  const bool one = copies.size() == 1;
  std::string text = "\n" + rows_text(copies.size(), "row has", "rows have") +
                     " the chart and values of a score of this Pelta folder, at an earlier time "
                     "than its score file has now:\n";
  for (const EarlierCopy& copy : copies)
    text += "  " + escaped_for_display(copy.chart_path) + ": score " + std::to_string(copy.score) +
            ", " + utc_text(copy.time) + "\n";
  text += one ? "If it was imported from this Pelta folder before its score file was rewritten, it "
                "is a copy to remove; if it is another installation's play, keep it.\n"
                "Remove it (r) or keep it (k, or just return)? "
              : "If they were imported from this Pelta folder before their score files were "
                "rewritten, they are copies to remove; if they are another installation's plays, "
                "keep them.\nRemove them (r) or keep them (k, or just return)? ";
  return text;
}

bool answer_removes(std::string_view answer) {
  const std::size_t first = answer.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  answer = answer.substr(first, answer.find_last_not_of(" \t\r\n") + 1 - first);
  std::string lower(answer);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "r" || lower == "remove" || lower == "y" || lower == "yes";
}

}  // namespace pelta
