#include "import_run.hpp"

#include <optional>
#include <vector>

#include "chart_identity.hpp"
#include "discovery.hpp"
#include "run_end.hpp"
#include "score_db.hpp"
#include "score_file.hpp"
#include "score_row.hpp"

namespace pelta {
namespace {

constexpr std::string_view kProgressGlyphs = "╢▌▌░╟";
constexpr std::string_view kDatabaseExtensions[] = {"db"};

void print(platform::Console& console, std::string_view text,
           std::source_location where = std::source_location::current()) {
  auto written = console.write(text);
  if (written) written = console.flush();
  if (!written) fail("failed printing to stdout: " + written.error().describe(), where);
}

// The one path a chooser returned; a cancellation or several paths end the run with refusal.
std::string chosen_path(platform::ChooserAnswer answer, std::string_view refusal,
                        std::source_location where = std::source_location::current()) {
  if (auto* error = std::get_if<DialogError>(&answer))
    unwrap(std::expected<void, DialogError>(std::unexpected(std::move(*error))), where);
  if (auto* path = std::get_if<std::string>(&answer)) return std::move(*path);
  fail(refusal, where);
}

// Hashes the opened chart, dates the score file and inserts a row for every accepted line, each
// before the next line is read.
void import_scores(ScoreDatabase& db, const ImportJob& job, platform::File& chart) {
  const std::string chart_hash = chart_hash_of(chart);
  const std::int64_t timestamp = play_timestamp_of(job.score_path);
  ScoreLineReader lines = unwrap(read_score_lines(job.score_path));
  for (;;) {
    std::optional<std::string_view> line = unwrap(lines.next_line());
    if (!line) break;
    if (!is_accepted_score_line(*line)) continue;
    ScoreLine fields = unwrap(split_score_line(*line));
    unwrap(insert_score_row(db, to_score_row(fields, timestamp, chart_hash)));
  }
}

}  // namespace

void run_import(platform::Console& console, platform::Choosers& choosers, MonotonicClock clock) {
  print(console, "select your pelta root\n");
  const std::string root = chosen_path(choosers.pick_folder(), "No pelta folder picked");
  print(console, "select your new db\n");
  const std::string db_path = chosen_path(choosers.pick_file(kDatabaseExtensions), "No db File");

  // Opened before the Pelta folder is looked at, and closed last.
  ScoreDatabase db = unwrap(open_score_db(db_path));
  {
    const std::vector<ImportJob> jobs = discover_jobs(root);
    ProgressDisplay progress(console, jobs.size(), std::move(clock));
    progress.set_glyphs(kProgressGlyphs);
    std::vector<OpenFailure> failures;
    for (const ImportJob& job : jobs) {
      std::expected<platform::File, IoError> chart = platform::open_for_reading(job.chart_path);
      if (!chart) {
        failures.push_back(OpenFailure{job.chart_path, std::move(chart.error())});
      } else {
        import_scores(db, job, *chart);
      }
      progress.advance();
    }
    progress.finish_with("Done\n");

    print(console, "The importer was unable to open the following charts:\n");
    for (const OpenFailure& failure : failures)
      print(console, failure.error.describe() + " " + failure.chart_path + "\n");
    failures.clear();
    print(console, "\nPress return to close...\n");
    unwrap(console.read_line());
  }
  auto closed = close_score_db(db);
  if (!closed) fail(std::string(kCloseFailureText) + closed.error().describe());
}

}  // namespace pelta
