// What a run records per job (its outcome, chart hash, timestamp, counts and error) and the
// problems a dry run finds; the summary, the problem list and the CSV report are written from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.hpp"

namespace pelta {

// ChartChanged and ScoreFileChanged: the chart, or the score file, changed at every reading
// (file_version.hpp), and the job was left out.
enum class JobOutcome {
  Imported,
  ChartNotOpened,
  EndedTheRun,
  NotReached,
  RolledBack,
  ChartChanged,
  ScoreFileChanged,
};

// "imported", "chart not opened", "ended the run", "not reached", "rolled back", and "changed
// while it was read" for either file.
std::string_view outcome_text(JobOutcome outcome);

struct JobRecord {
  JobOutcome outcome = JobOutcome::NotReached;
  std::string chart_hash;  // empty until the chart has been hashed
  std::optional<std::int64_t> timestamp;
  std::uint64_t accepted = 0;  // accepted lines
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t removed = 0;  // duplicate rows removed (or to remove) that hold this file's values
  // Rows that differ from one of this file's lines only in an earlier time, left in place.
  std::uint64_t older_left = 0;
  // Rows that differ from one of this file's lines only in a later time, left in place.
  std::uint64_t later_left = 0;
  std::string error;  // why the chart was not opened, or what ended the job
};

// A problem a dry run found: the path of what it is about (a score file, a chart, the database,
// an entry of the score folder), the line (0: not on a line), and the message the real run would
// end with.
struct Problem {
  std::string path;
  std::size_t line;
  std::string message;
};

// Why a run that removes duplicates kept rows it would otherwise have removed, and how many.
struct RemovalLimit {
  enum class Why {
    ChartsNotOpened,
    FoldersNotRead,
    ScoreFileNotRead,
    LinkedFolderNotRead,    // behind a link below the score folder
    LinkedChartsNotOpened,  // the charts of score files behind such links
  } why;
  std::uint64_t kept = 0;
  std::string detail;  // the score file or folder that could not be read, with the error
};

struct RunRecord {
  std::vector<ImportJob> jobs;
  std::vector<JobRecord> records;  // one per job, in job order
  std::vector<Problem> problems;
  bool removing = false;        // a run that removes duplicates: the summary and report count them
  bool removing_older = false;  // ... older copies too: none is left to count
  // The parts of the score folder the walk could not read; a dry run counts each as a problem.
  std::vector<platform::WalkError> walk_failures;
  // Why a dry run cannot tell how many rows it would insert, skip and remove (the rows already
  // stored could not be read); nothing when it can.
  std::optional<std::string> counts_unknown;
  // Set when what the run could not see kept rows that would otherwise have been removed.
  std::optional<RemovalLimit> removal_limit;
  // Rows the repair deleted that the database kept all the same (a trigger ignored the delete).
  std::uint64_t removal_refused = 0;
  // Rows the repair deleted and put back at once: deleting them changed other rows of the
  // database (a trigger, a foreign key's action) or failed on a foreign key.
  std::uint64_t removal_undone = 0;
  // Copies the repair kept because Velune keeps data of its own in them, or other rows of the
  // database refer to them; and the tables whose foreign keys refer to Scores.
  std::uint64_t kept_for_velune_data = 0;
  std::uint64_t kept_for_reference = 0;
  std::vector<std::string> referring_tables;
  // What the player at the console answered about the copies at earlier times.
  enum class EarlierCopiesAnswer { NotAsked, Keep, Remove };
  EarlierCopiesAnswer earlier_copies_answer = EarlierCopiesAnswer::NotAsked;
  // The links below the score folder, which the walk does not follow: whatever score files lie
  // behind them were not read. In walk order.
  std::vector<std::string> links_not_followed;

  // Takes the job list; every job starts as not reached.
  void set_jobs(std::vector<ImportJob> list);
  std::uint64_t total(std::uint64_t JobRecord::*count) const;
  std::size_t count(JobOutcome outcome) const;
  // The jobs left out because a file changed at every reading.
  std::size_t changed_while_read() const;
  // After a rollback none of the run's rows is in the database: no record counts a row inserted,
  // and the score files that were imported are rolled back.
  void roll_back();
};

// What ends the message of a failure after the commit of a one-transaction import: every row of
// it is in the database, and the rows it removed, when there were any, are gone.
std::string committed_note(const RunRecord& run);

// The report as CSV (RFC 4180: CRLF line ends, fields quoted where needed), a header row and
// one record per job: score path, chart path, chart hash, play timestamp, rows inserted, rows
// skipped (both empty when unknown), rows removed and older copies left (only in a run that
// removes duplicates), outcome, error (on one line: line breaks become spaces); then one record
// per link not followed, with only its path, the outcome "not followed" and the error.
std::string report_csv(const RunRecord& run);

// The header line and one line per walk failure ("{error} {path}"), as the charts not opened are
// listed; empty when the walk read everything.
std::string walk_failures_text(const RunRecord& run);

// What names a link that the walk did not follow.
inline constexpr std::string_view kLinkNotFollowedText = "not followed: it is a link";

// The header line and one line per link below the score folder ("not followed: it is a link
// {path}"); empty when there is none.
std::string links_not_followed_text(const RunRecord& run);

// The summary block, starting with an empty line. A dry run counts rows that would be inserted
// and skipped (or says why they are unknown), and its problems.
std::string summary_text(const RunRecord& run, bool dry_run, std::chrono::nanoseconds elapsed);

// The dry run's list of problems, starting with an empty line: one line per problem,
// "path:line: message" or "path: message", or a line saying there are none (or that the only
// ones are the walk failures listed before it).
std::string problems_text(const RunRecord& run);

// A count with a comma between groups of three digits: 12,345.
std::string with_separators(std::uint64_t value);

}  // namespace pelta
