/*
 * Keeps what became of each score file of a run and turns it into text: a CSV report, a summary
 * block and lists of folders, links and problems. set_jobs comes first, as it creates one record
 * per job, and the report pairs the two lists by index. The totals are summed from the records
 * whenever they are asked for, so roll_back only has to change the records for later texts to
 * agree with it. When counts_unknown is set, the report leaves the row counts empty and the
 * summary calls them unknown, so that neither shows a number that may be wrong.
 */
#include "run_record.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "file_version.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

// Quoted when it holds a comma, a quote or a line break; quotes inside are doubled. The report is
// UTF-8 throughout: a path's bytes that are not (a Linux name in another encoding, a Windows name
// with an unpaired surrogate) are written as \xNN, as the messages write them.
void append_field(std::string& out, std::string_view bytes) {
  // Escaping comes first, so the test for quoting sees the text that is really written. A field
  // a,"b" comes out as "a,""b""".
  const std::string text = escaped_where_not_utf8(bytes);
  const std::string_view field = text;
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_record(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    append_field(out, field);
  }
  out += "\r\n";
}

// Every run of line breaks inside text becomes one space; line breaks at its end are dropped.
std::string one_line(std::string_view text) {
  // For a text that is empty or holds nothing but line breaks, the search gives npos, and npos + 1
  // wraps to 0, which leaves an empty text.
  text = text.substr(0, text.find_last_not_of("\r\n") + 1);
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    const bool line_break = c == '\r' || c == '\n';
    if (!line_break) out += c;
    // Only the first character of a run of breaks adds the space, so "a\r\nb\n" becomes "a b".
    if (line_break && !in_break) out += ' ';
    in_break = line_break;
  }
  return out;
}

std::string seconds_text(std::chrono::nanoseconds elapsed) {
  // A 64-bit count of nanoseconds is below ten billion seconds, so the digits, the point and one
  // decimal fit with room to spare, and the error code needs no check. 2.34 seconds gives "2.3 s".
  char buffer[64];
  const double seconds = std::chrono::duration<double>(elapsed).count();
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr) + " s";
}

}  // namespace

// There is no default label, so a compiler can warn when a new outcome is not handled here.
// NotReached leaves the switch for the return below it.
std::string_view outcome_text(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::Imported:
      return "imported";
    case JobOutcome::ChartNotOpened:
      return "chart not opened";
    case JobOutcome::EndedTheRun:
      return "ended the run";
    case JobOutcome::RolledBack:
      return "rolled back";
    case JobOutcome::ChartChanged:
    case JobOutcome::ScoreFileChanged:
      return kChangedWhileReadText;
    case JobOutcome::NotReached:
      break;
  }
  return "not reached";
}

void RunRecord::set_jobs(std::vector<ImportJob> list) {
  jobs = std::move(list);
  // Starts every record afresh, whatever an earlier list left, and keeps records[i] the record of
  // jobs[i].
  records.assign(jobs.size(), JobRecord{});
}

std::uint64_t RunRecord::total(std::uint64_t JobRecord::*count) const {
  return std::accumulate(records.begin(), records.end(), std::uint64_t{0},
                         [&](std::uint64_t sum, const JobRecord& r) { return sum + r.*count; });
}

std::size_t RunRecord::count(JobOutcome outcome) const {
  return static_cast<std::size_t>(std::ranges::count(records, outcome, &JobRecord::outcome));
}

std::size_t RunRecord::changed_while_read() const {
  return count(JobOutcome::ChartChanged) + count(JobOutcome::ScoreFileChanged);
}

// Clears only what the database no longer reflects: the skipped, accepted and left-over counts
// stay as they were counted. A job that ended in another way than Imported keeps its outcome, so
// the report still shows which one ended the run.
void RunRecord::roll_back() {
  removal_refused = 0;
  removal_undone = 0;
  for (JobRecord& record : records) {
    record.inserted = 0;
    record.removed = 0;
    if (record.outcome == JobOutcome::Imported) record.outcome = JobOutcome::RolledBack;
  }
}

std::string with_separators(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: 1234567 gets one before
    // the 2 (six left) and one before the 5 (three left). The test on i keeps 123456 from starting
    // with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// Starts with a space because write_fatal puts a note directly after the message.
std::string committed_note(const RunRecord& run) {
  const std::uint64_t removed = run.total(&JobRecord::removed);
  if (removed == 0) return " (after the commit: every row of this import is in the database)";
  return " (after the commit: every row of this import is in the database, and the " +
         with_separators(removed) + " duplicate " + (removed == 1 ? "row" : "rows") +
         " it removed " + (removed == 1 ? "is" : "are") + " gone)";
}

std::string report_csv(const RunRecord& run) {
  std::string out;
  // The header, the job records and the link records must keep the same columns in the same order:
  // ten when duplicates are removed, eight otherwise. A column added to one has to be added to all
  // three, in both forms.
  if (run.removing) {
    append_record(out, {"score_path", "chart_path", "chart_hash", "timestamp", "rows_inserted",
                        "rows_skipped", "rows_removed", "older_copies_left", "outcome", "error"});
  } else {
    append_record(out, {"score_path", "chart_path", "chart_hash", "timestamp", "rows_inserted",
                        "rows_skipped", "outcome", "error"});
  }
  for (std::size_t i = 0; i < run.jobs.size(); ++i) {
    const JobRecord& r = run.records[i];
    // A missing timestamp gives an empty field, so it cannot be taken for time 0.
    const std::string timestamp = r.timestamp ? std::to_string(*r.timestamp) : "";
    const bool known = !run.counts_unknown;
    const std::string inserted = known ? std::to_string(r.inserted) : "";
    const std::string skipped = known ? std::to_string(r.skipped) : "";
    const std::string error = one_line(r.error);
    if (run.removing) {
      // The fields are views, some of them of temporary strings; those live until the end of this
      // statement, by which time append_record has copied them into out.
      append_record(
          out, {run.jobs[i].score_path, run.jobs[i].chart_path, r.chart_hash, timestamp, inserted,
                skipped, known ? std::to_string(r.removed) : "",
                known ? std::to_string(r.older_left) : "", outcome_text(r.outcome), error});
    } else {
      append_record(out, {run.jobs[i].score_path, run.jobs[i].chart_path, r.chart_hash, timestamp,
                          inserted, skipped, outcome_text(r.outcome), error});
    }
  }
  // Links have no job, so they follow the job records with only the path, the outcome and the
  // error filled in.
  for (const std::string& link : run.links_not_followed) {
    if (run.removing) {
      append_record(out, {link, "", "", "", "", "", "", "", "not followed", kLinkNotFollowedText});
    } else {
      append_record(out, {link, "", "", "", "", "", "not followed", kLinkNotFollowedText});
    }
  }
  return out;
}

std::string walk_failures_text(const RunRecord& run) {
  if (run.walk_failures.empty()) return {};
  std::string out = "The importer was unable to read the following folders:\n";
  for (const platform::WalkError& failure : run.walk_failures)
    out += failure.error.describe() + " " + failure.path + "\n";
  return out;
}

std::string links_not_followed_text(const RunRecord& run) {
  if (run.links_not_followed.empty()) return {};
  std::string out = "The importer did not follow the following links below the score folder:\n";
  for (const std::string& link : run.links_not_followed)
    out += std::string(kLinkNotFollowedText) + " " + escaped_for_display(link) + "\n";
  return out;
}

std::string summary_text(const RunRecord& run, bool dry_run, std::chrono::nanoseconds elapsed) {
  struct Line {
    std::string_view label;
    std::string value;
  };
  // Used for the counts that depend on the database's rows; the number of files, charts and
  // accepted lines is known even when these are not.
  const auto rows = [&](std::uint64_t JobRecord::*count) {
    return run.counts_unknown ? std::string("unknown") : with_separators(run.total(count));
  };
  std::vector<Line> lines = {
      {"Score files found", with_separators(run.jobs.size())},
      {"Charts not opened", with_separators(run.count(JobOutcome::ChartNotOpened))},
      {"Accepted lines", with_separators(run.total(&JobRecord::accepted))},
      {dry_run ? "Rows to insert" : "Rows inserted", rows(&JobRecord::inserted)},
      {dry_run ? "Rows to skip (already present)" : "Rows skipped (already present)",
       rows(&JobRecord::skipped)},
  };
  if (run.removing)
    lines.push_back({dry_run ? "Duplicate rows to remove" : "Duplicate rows removed",
                     rows(&JobRecord::removed)});
  // Left out when older copies are removed too, since they then belong to the rows removed.
  if (run.removing && !run.removing_older)
    lines.push_back({dry_run ? "Older copies to leave in place" : "Older copies left in place",
                     rows(&JobRecord::older_left)});
  // Counted only where there are any, so that a repair without them reads as it always did.
  if (run.removing && !run.counts_unknown) {
    if (run.total(&JobRecord::later_left) > 0)
      lines.push_back({dry_run ? "Later copies to leave in place" : "Later copies left in place",
                       rows(&JobRecord::later_left)});
    if (run.kept_for_velune_data > 0)
      lines.push_back(
          {dry_run ? "Copies to keep for Velune's data" : "Copies kept for Velune's data",
           with_separators(run.kept_for_velune_data)});
    if (run.kept_for_reference > 0)
      lines.push_back({dry_run ? "Copies to keep for references" : "Copies kept for references",
                       with_separators(run.kept_for_reference)});
  }
  if (run.changed_while_read() > 0)
    lines.push_back({"Files changed while read", with_separators(run.changed_while_read())});
  if (!run.walk_failures.empty())
    lines.push_back({"Folders not read", with_separators(run.walk_failures.size())});
  if (!run.links_not_followed.empty())
    lines.push_back({"Links not followed", with_separators(run.links_not_followed.size())});
  // Counts unread folders as well, unlike the heading of problems_text: two problems and one
  // unread folder give 3 here and 2 there.
  if (dry_run)
    lines.push_back({"Problems", with_separators(run.problems.size() + run.walk_failures.size())});
  lines.push_back({"Time", seconds_text(elapsed)});

  // The width is the longest label and value together, so the padding below cannot go under two
  // spaces and the values end in one column. With "Rows skipped (already present)" and "0" as the
  // longest, the width is 31, and "Time" with "2.3 s" gets 31 + 2 - 4 - 5 = 24 spaces.
  std::size_t width = 0;
  for (const Line& line : lines) width = std::max(width, line.label.size() + line.value.size());
  std::string out = dry_run ? "\nSummary of the dry run (nothing was written):\n" : "\nSummary:\n";
  for (const Line& line : lines) {
    out += "  ";
    out += line.label;
    out += ':';
    out.append(width + 2 - line.label.size() - line.value.size(), ' ');
    out += line.value;
    out += '\n';
  }
  // counts_unknown holds the reason as text, which completes the sentence after the colon.
  if (run.counts_unknown)
    out += std::string(run.removing ? "  The rows to insert, to skip and to remove are unknown: "
                                    : "  The rows to insert and to skip are unknown: ") +
           *run.counts_unknown + ".\n";
  return out;
}

std::string problems_text(const RunRecord& run) {
  // Unread folders do not end an import, so they get a sentence of their own. It speaks of a list
  // above, so the text of walk_failures_text has to be shown before this one.
  if (run.problems.empty() && !run.walk_failures.empty())
    return "\nNo problem would end the import, but it would leave out the folders listed above.\n";
  if (run.problems.empty()) return "\nNo problems found: the import would complete.\n";
  std::string out =
      "\nProblems the import would end on (" + with_separators(run.problems.size()) + "):\n";
  for (const Problem& problem : run.problems) {
    out += escaped_for_display(problem.path);
    if (problem.line != 0) out += ":" + std::to_string(problem.line);
    out += ": " + problem.message + "\n";
  }
  return out;
}

}  // namespace pelta
