#include "import_run.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "backup.hpp"
#include "backups_kept.hpp"
#include "chart_identity.hpp"
#include "discovery.hpp"
#include "duplicate_remover.hpp"
#include "existing_rows.hpp"
#include "file_version.hpp"
#include "preflight.hpp"
#include "prompt_answer.hpp"
#include "reading_pipeline.hpp"
#include "row_sink.hpp"
#include "run_end.hpp"
#include "run_record.hpp"
#include "score_db.hpp"
#include "score_file.hpp"
#include "score_row.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

constexpr std::string_view kProgressGlyphs = "╢▌▌░╟";
constexpr std::string_view kDatabaseExtensions[] = {"db"};

// How a failure names the file it is about.
constexpr std::string_view kDatabasePlace = "the database";
constexpr std::string_view kChartPlace = "the chart";
constexpr std::string_view kScoreFilePlace = "the score file";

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
  end_by_choice(refusal, where);
}

// A path named on the command line, or the prompt and the path the chooser's answer means.
template <typename Pick, typename Meant>
std::string path_from(const std::optional<std::string>& given, platform::Console& console,
                      std::string_view prompt, Pick pick, std::string_view refusal, Meant meant) {
  if (given) return *given;
  print(console, prompt);
  return meant(chosen_path(pick(), refusal));
}

// True unless the path is known to name nothing.
bool may_exist(const std::string& path) {
  const std::expected<bool, IoError> exists = platform::path_exists(path);
  return !exists || *exists;
}

// True when the path is known to name something. A reading of an answer that cannot even be
// examined (on Windows a name with quotes in it is no name at all) is not the one meant.
bool names_something(const std::string& path) {
  return platform::path_exists(path).value_or(false);
}

// The Pelta folder an answer means. A pasted answer (quoted, a blank before or after it, "~/",
// "$HOME", a file:// URI, blanks escaped with backslashes) that names nothing however it is read
// would import nothing and end as if all had gone well, so it ends the run, naming what was
// tried; a plain one is a folder without scores, as it always was. So does an answer that names
// a file (links followed) rather than a folder, such as a chart inside the installation.
std::string pelta_folder_meant(const std::string& answer) {
  std::expected<std::string, std::vector<std::string>> meant =
      path_meant(answer, names_something, platform::home_folder());
  if (!meant) {
    if (meant.error().size() > 1) fail(nothing_named_text("the Pelta folder", meant.error()));
    return answer;
  }
  const std::expected<bool, IoError> folder = platform::is_folder(*meant);
  if (folder && !*folder && platform::modification_time(*meant))
    fail("the answer '" + escaped_for_display(*meant) +
         "' names a file, not a folder: choose the Pelta folder, the one that holds 'score' and "
         "'songs'");
  return std::move(*meant);
}

// The database an answer means, judged by the file SQLite opens for it; when nothing fits, the
// answer as typed, where the interactive run makes a new database as it always has.
std::string database_meant(const std::string& answer) {
  const auto names_a_database = [](const std::string& path) {
    const std::expected<std::string, SqliteError> file = database_file_for(path);
    return file && !file->empty() && names_something(*file);
  };
  std::string meant =
      path_meant(answer, names_a_database, platform::home_folder()).value_or(answer);
  // A name that would hold the run for ever (a fifo), or let rows go missing (a device, a URI
  // that turns SQLite's locking off), ends it before anything is opened.
  if (std::optional<std::string> wrong = check_database_name(meant)) fail(*wrong);
  return meant;
}

OpenMode open_mode(const RunOptions& options) {
  if (options.dry_run) return OpenMode::ReadOnly;
  // A database named on the command line is never created: a typing mistake would otherwise
  // leave an empty file behind.
  if (options.db) return OpenMode::ExistingOnly;
  return OpenMode::CreateIfMissing;
}

// A problem a dry run lists: where the failure is about (a score file and line, a chart, the
// database, an entry), or, for a failure that names no place, the path given.
Problem problem_of(RunEnded&& failed, const std::string& path) {
  if (!failed.place) return Problem{path, 0, std::move(failed.message)};
  return Problem{std::move(failed.place->path), failed.place->line, std::move(failed.message)};
}

// What a failure inside a job does. In the real run it ends the run, as everywhere, after the
// job's record has taken its message; in a dry run it is noted as a problem of its place, and the
// job goes on as if the line had been right.
class FailurePolicy {
 public:
  FailurePolicy(RunRecord& run, bool collect) : run_(run), collect_(collect) {}
  void begin_job(std::size_t job) { job_ = job; }

  // Runs step; false when it failed and the failure was noted.
  template <typename Step>
  bool attempt(Step&& step) {
    JobRecord& record = run_.records[job_];
    std::optional<FailuresCollected> collected;
    if (collect_) collected.emplace();
    try {
      step();
      return true;
    } catch (RunEnded& ended) {
      record.outcome = JobOutcome::EndedTheRun;
      if (record.error.empty()) record.error = ended.message;
      if (!collect_) throw;
      run_.problems.push_back(problem_of(std::move(ended), run_.jobs[job_].score_path));
      return false;
    }
  }

 private:
  RunRecord& run_;
  bool collect_;
  std::size_t job_ = 0;
};

// Hashes the opened chart, dates the score file and hands a row for every accepted line to the
// sink, each before the next line is read (the reading pipeline may have read the files ahead).
// A failure is about the chart, the score file, the line or (when a row cannot go in) the
// database. Each file is read as one version, and the rows carry the time of the version their
// lines come from; a file that changed at every reading leaves the job out: its outcome is the
// result (ChartChanged, ScoreFileChanged), and nothing of the job is imported.
std::optional<JobOutcome> import_scores(RowSink& rows, const ImportJob& job,
                                        const std::string& db_path, JobFiles& files,
                                        JobRecord& record, FailurePolicy& policy) {
  {
    PlaceScope place(kChartPlace, job.chart_path);
    std::optional<std::string> hash;
    if (policy.attempt([&] { hash = files.chart_hash(); }) && !hash)
      return JobOutcome::ChartChanged;
    if (hash) record.chart_hash = std::move(*hash);
  }
  PlaceScope file_place(kScoreFilePlace, job.score_path);
  policy.attempt([&] { record.timestamp = files.play_timestamp(); });
  std::optional<ScoreLines> lines;
  if (!policy.attempt([&] {
        std::optional<ScoreLines> read = unwrap(files.score_lines());
        if (read) lines.emplace(std::move(*read));
      }))
    return std::nullopt;
  // Read without a failure, yet nothing to read: the file changed at every reading.
  if (!lines) return JobOutcome::ScoreFileChanged;
  if (lines->modified && record.timestamp)
    policy.attempt([&] { record.timestamp = play_timestamp_from(*lines->modified); });
  PlaceScope line_place(kScoreFilePlace, job.score_path, kUnreadableLineHint);
  for (std::size_t number = 1;; ++number) {
    line_place.set_line(number);
    std::optional<std::string_view> line;
    if (!policy.attempt([&] { line = unwrap(lines->reader.next_line()); }) || !line)
      return std::nullopt;
    if (!is_accepted_score_line(*line)) continue;
    ++record.accepted;
    policy.attempt([&] {
      ScoreLine fields = unwrap(split_score_line(*line));
      const ScoreRow row = to_score_row(fields, record.timestamp.value_or(0), record.chart_hash);
      PlaceScope place(kDatabasePlace, db_path);
      const RowOutcome outcome = unwrap(rows.put(row));
      if (outcome == RowOutcome::Inserted) ++record.inserted;
      if (outcome == RowOutcome::Skipped) ++record.skipped;
    });
  }
}

// A job left out because one of its files changed at every reading is listed with the charts
// not opened, by the path of that file.
OpenFailure changed_file(const ImportJob& job, JobOutcome outcome, JobRecord& record) {
  const bool chart = outcome == JobOutcome::ChartChanged;
  record.outcome = outcome;
  // No version was read, and so there is no time of one.
  record.timestamp.reset();
  record.error =
      std::string(chart ? "the chart " : "the score file ") + std::string(kChangedWhileReadText);
  return OpenFailure{chart ? job.chart_path : job.score_path,
                     IoError::custom(IoError::Kind::Other, std::string(kChangedWhileReadText))};
}

// After a failure has ended a one-transaction import, the records say what the transaction
// writer found in the database: when the import was rolled back, none of its rows is there. Made
// before the writer, so that it looks once the writer has found out.
class RollbackRecorder {
 public:
  explicit RollbackRecorder(RunRecord& run) : run_(run) {}
  RollbackRecorder(const RollbackRecorder&) = delete;
  RollbackRecorder& operator=(const RollbackRecorder&) = delete;
  ~RollbackRecorder() {
    if (ended == TransactionEnd::RolledBack) run_.roll_back();
  }
  TransactionEnd ended = TransactionEnd::NotEnded;

 private:
  RunRecord& run_;
};

// The report is written at the end of every run that asks for one and gets as far as opening the
// database, also of a run that a failure ends: then the job that ended it says so and the jobs
// after it were not reached. A report that is a link is written to the file at its end, the link
// left as it is; one that is a stream (a fifo, a terminal) or a descriptor the program was
// started with (/dev/fd/N) is written straight into, and standard output's own file through
// standard output.
class ReportWriter {
 public:
  // imported: a run that writes, whose rows are in the database by the time the report is
  // written at its end.
  ReportWriter(const std::optional<std::string>& path, const RunRecord& run, bool imported,
               platform::Console& console)
      : path_(path), run_(run), imported_(imported), console_(console) {}
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;
  ~ReportWriter() {
    if (!path_ || written_) return;
    // The run is already ending on a failure: a report that cannot be written is said once,
    // and the first failure stays the one that ends the run.
    if (std::expected<void, platform::ReplaceError> replaced = put(*path_); !replaced)
      write_diagnostic_text("The report could not be written to " + *path_ + ": " +
                            replaced.error().describe() + "\n");
  }
  void write(std::source_location where = std::source_location::current()) {
    if (!path_) return;
    written_ = true;
    std::expected<void, platform::ReplaceError> replaced = put(*path_);
    if (!replaced)
      fail_with_hint("failed writing the report to " + *path_ + ": " + replaced.error().describe(),
                     imported_ ? kReportAfterImportHint : replaced.error().error.hint(), where);
  }

 private:
  // The rows are in: whatever kept the report from being written, running the same import
  // again would put every row in twice.
  static constexpr std::string_view kReportAfterImportHint =
      "every row of this import is in the database; for the report, run again with "
      "--skip-existing, which adds no row twice";

  std::expected<void, platform::ReplaceError> put(const std::string& path) const {
    std::expected<platform::WriteTarget, IoError> target = platform::write_target(path);
    if (!target) return std::unexpected(platform::ReplaceError{std::move(target.error()), {}, {}});
    if (!target->written_into()) return platform::replace_file(target->path, report_csv(run_));
    // Standard output's own file takes the CSV through standard output, after what the run
    // printed there and before what it prints next.
    std::expected<void, IoError> written;
    if (target->kind == platform::WriteTarget::Kind::StandardOutput) {
      written = console_.write(report_csv(run_));
      if (written) written = console_.flush();
    } else {
      written = platform::write_into(*target, report_csv(run_));
    }
    if (!written)
      return std::unexpected(platform::ReplaceError{std::move(written.error()), {}, {}});
    return {};
  }

  const std::optional<std::string>& path_;
  const RunRecord& run_;
  bool imported_;
  platform::Console& console_;
  bool written_ = false;
};

// The file the interactive run's open creates for db_path (for a URI, whatever its mode), or
// nothing when that cannot be found.
std::string file_created_for(const std::string& db_path) {
  return database_file_for(db_path).value_or(std::string());
}

// The interactive run makes a new, empty database where the path it was given names nothing
// (SQLite's open creates it). When the run then fails, as it does at the first row without a
// Scores table, a file it made and never wrote to goes again, with any backup made of it: a
// mistyped name leaves nothing behind. Not while another program has it open, as Velune may have
// opened the new file meanwhile: removed under it, its first commit would go into a file that no
// longer has a name. Made before the connection, so that it looks once the connection is closed.
class CreatedDatabase {
 public:
  // backup: where the run's backup is, once it is made.
  CreatedDatabase(std::string file, bool creating, const std::optional<std::string>& backup)
      : file_(creating && !file.empty() && !may_exist(file) ? std::move(file) : std::string()),
        backup_(backup) {}
  CreatedDatabase(const CreatedDatabase&) = delete;
  CreatedDatabase& operator=(const CreatedDatabase&) = delete;
  ~CreatedDatabase() {
    if (file_.empty() || kept_) return;
    // Only a file with nothing in it holds no table: anything else may be somebody's data.
    const std::expected<platform::UnusedRemoval, IoError> removed =
        platform::remove_if_unused(file_, 1, [](std::string_view bytes) { return bytes.empty(); });
    // Gone already: nothing is left to say.
    if (!removed && removed.error().kind() == IoError::Kind::NotFound) return;
    if (!removed || *removed == platform::UnusedRemoval::InUse) {
      const std::string why = removed ? "another program has it open"
                                      : "whether another program has it open cannot be told (" +
                                            removed.error().describe() + ")";
      write_diagnostic_text("The empty database " + escaped_for_display(file_) +
                            " that this run created is left: " + why + "\n");
    }
    if (!removed || *removed != platform::UnusedRemoval::Removed || !backup_) return;
    const std::string shown = escaped_for_display(*backup_);
    const std::expected<platform::UnusedRemoval, IoError> gone =
        platform::remove_if_unused(*backup_, kLargestDatabasePage + 1, is_empty_database);
    if (gone && *gone == platform::UnusedRemoval::Removed) {
      write_diagnostic_text("The backup " + shown +
                            " of the empty database that this run created is removed with it\n");
      return;
    }
    const std::string why = !gone ? gone.error().describe()
                            : *gone == platform::UnusedRemoval::InUse
                                ? "another program has it open"
                                : "it is no copy of an empty database";
    write_diagnostic_text("The backup " + shown +
                          " of the empty database that this run created is left: " + why + "\n");
  }
  // The run completed: the database it made stays, as every database of a complete run does.
  void keep() { kept_ = true; }

 private:
  std::string file_;
  const std::optional<std::string>& backup_;
  bool kept_ = false;
};

// What the repair needs besides the database: the Pelta folder (whose links below score it
// reads), and who to ask about copies at earlier times (nobody in a dry run).
struct RepairPlace {
  const std::string& root;
  EarlierCopiesQuestion ask;
};

// Puts in front of rows the filter that tells the stored rows from the missing, with --remove-
// duplicates and without --skip-existing a dropper behind it (removing alone inserts nothing),
// and with --remove-duplicates the remover of duplicates in front of everything.
std::unique_ptr<RowSink> behind_existing_rows(std::unique_ptr<RowSink> rows, ExistingRows existing,
                                              ScoreDatabase& db, const RunOptions& options,
                                              RunRecord& run, const RepairPlace& repair) {
  RowKeys keys(db, existing.keys().table());
  if (options.remove_duplicates && !options.skip_existing) rows = make_row_dropper(std::move(rows));
  rows = make_existing_rows_filter(std::move(existing), std::move(rows));
  if (options.remove_duplicates) {
    const RemovalScope scope = options.remove_older_copies ? RemovalScope::OlderCopiesToo
                                                           : RemovalScope::CopiesAtCurrentTimes;
    rows = make_duplicate_remover(db, std::move(keys), scope, run, std::move(rows), repair.root,
                                  repair.ask);
  }
  return rows;
}

// What ends the message of a failure once every row of an import made row by row is in.
constexpr std::string_view kImportedNote =
    " (after the import: every row of this import is in the database)";

// Why the stored rows cannot be compared with the scores (a column compares texts in a way this
// program does not know), or, when they are to be removed, why they cannot be removed one by one
// (Scores is a view, or its rows have no id that can be read): what keeps the run from
// --skip-existing and --remove-duplicates before anything is written. Nothing when neither.
std::optional<std::string> why_rows_cannot_be_handled(const ScoresTable& table, bool removing) {
  if (!table.no_compare_reason.empty())
    return "the rows already in the database cannot be compared with the scores: " +
           table.no_compare_reason;
  if (!removing || table.rowid_name) return std::nullopt;
  return "the duplicate rows cannot be removed: " + table.no_rowid_reason;
}

// A dry run's sink: it counts. With --skip-existing or --remove-duplicates the stored rows are
// read first; when they cannot be read, or their rows cannot be told apart for removing, the real
// run would end right there: that is the database's problem, listed once (the counter does not
// look for it again), and the counts of rows to insert, to skip and to remove are unknown.
std::unique_ptr<RowSink> dry_run_sink(ScoreDatabase& db, const std::string& db_path,
                                      const RunOptions& options, RunRecord& run,
                                      const std::string& root) {
  // The real run ends before it writes to a database it cannot write to.
  if (std::optional<std::string> why = why_database_takes_no_writes(db_path))
    run.problems.push_back(Problem{db_path, 0, "the database " + *why});
  if (!options.skip_existing && !options.remove_duplicates) return make_row_counter(db);
  std::expected<ExistingRows, SqliteError> existing = read_existing_rows(db);
  std::optional<std::string> refused;
  if (existing)
    refused = why_rows_cannot_be_handled(existing->keys().table(), options.remove_duplicates);
  if (!existing || refused) {
    run.counts_unknown = refused ? *refused
                                 : "the rows already in the database could not be read (" +
                                       existing.error().describe() + ")";
    if (std::optional<RunEnded> failed = failure_of([&] {
          if (refused) fail(*refused);
          unwrap(std::move(existing));
        }))
      run.problems.push_back(problem_of(std::move(*failed), db_path));
    return make_row_counter(db, false);
  }
  return behind_existing_rows(make_row_counter(db), std::move(*existing), db, options, run,
                              RepairPlace{root, nullptr});
}

// Everything that can fail before the first write is tried before it: the files the run writes
// besides the database, and standard output, which every run writes to at its end.
void check_before_writing(const RunOptions& options, const std::string& db_path,
                          const std::optional<std::string>& backup_path) {
  if (std::optional<std::string> wrong = check_output_paths(options.report, backup_path, db_path))
    fail(*wrong);
  if (std::optional<std::string> wrong = check_named_backup(options, db_path)) fail(*wrong);
  if (std::expected<void, IoError> out = platform::check_standard_output(); !out)
    fail("standard output cannot be written: " + out.error().describe());
}

// Where the rows go, chosen once: into the database row by row, or inside one transaction, or
// (a dry run) nowhere but the counts; with a filter in front that skips the rows already there,
// and in front of everything the remover of duplicates, which acts when the last row is in.
// A backup, when asked for, is made first, before anything can be written (its name goes to
// backup_made); a run that may delete rows always makes one, and is always one transaction.
std::unique_ptr<RowSink> row_sink_for(platform::Console& console, ScoreDatabase& db,
                                      const std::string& db_path,
                                      const std::optional<std::string>& backup_path,
                                      const RunOptions& options, RunRecord& run,
                                      TransactionEnd* ended, const RepairPlace& repair,
                                      std::optional<std::string>& backup_made) {
  // A repair ends before anything is made when the table cannot be read (as its first insert
  // would end) or its rows cannot be named for removing; a repair or a skip when its rows cannot
  // be compared.
  if ((options.remove_duplicates || options.skip_existing) && !options.dry_run) {
    PlaceScope place(kDatabasePlace, db_path);
    if (std::optional<std::string> refused =
            why_rows_cannot_be_handled(unwrap(inspect_scores_table(db)), options.remove_duplicates))
      fail(*refused);
  }
  if (backup_path) {
    const BackupName naming = options.backup_named ? BackupName::Exactly : BackupName::OrNextFree;
    // What backups stopped part-way left there goes first, making room for this one; it is said
    // after the backup, or before the failure that ends the run.
    const std::optional<std::string> removed = remove_stopped_backups(*backup_path, naming);
    // The default name is dated; a second run of the same second takes the next number.
    std::expected<std::string, BackupError> made = back_up_score_db(db, *backup_path, naming);
    if (made) print(console, "Backed up the database to " + *made + "\n");
    if (removed) print(console, *removed + "\n");
    backup_made = unwrap(std::move(made));
  }
  PlaceScope place(kDatabasePlace, db_path);
  if (options.dry_run) return dry_run_sink(db, db_path, options, run, repair.root);
  std::unique_ptr<RowSink> rows;
  if (options.atomic || options.remove_duplicates) {
    rows = unwrap(make_transaction_writer(db, ended));
  } else {
    rows = make_row_writer(db);
  }
  if (!options.skip_existing && !options.remove_duplicates) return rows;
  // Read inside the transaction of an atomic import, so that no other writer can add a row
  // between the reading and the inserts.
  return behind_existing_rows(std::move(rows), unwrap(read_existing_rows(db)), db, options, run,
                              repair);
}

// The question about copies at earlier times, put to a person at the console: a run that
// removes duplicates but not older copies, writes, shows its progress and waits at its end, with
// standard input and output a terminal. The progress line is ended first; the answer is one line
// (the end of input keeps the copies, as does an input that cannot be read).
EarlierCopiesQuestion question_for(const RunOptions& options, platform::Console& console,
                                   ProgressDisplay*& progress) {
  if (!options.remove_duplicates || options.remove_older_copies || options.dry_run ||
      options.quiet || options.no_wait || !platform::person_at_console())
    return nullptr;
  return [&console, &progress](const std::vector<EarlierCopy>& copies) {
    if (progress != nullptr) progress->end_line();
    print(console, earlier_copies_question(copies));
    const std::expected<std::string, IoError> answer = console.read_line();
    const bool removes = answer && answer_removes(*answer);
    // At the end of input the terminal shows no line break after the question.
    if (answer && !answer->ends_with('\n')) print(console, "\n");
    return removes;
  };
}

}  // namespace

RunResult run_import(platform::Console& console, platform::Choosers& choosers,
                     const RunOptions& options, const MonotonicClock& clock) {
  const std::string root = path_from(
      options.pelta, console, "select your pelta root\n", [&] { return choosers.pick_folder(); },
      "No pelta folder picked", pelta_folder_meant);
  const std::string db_path = path_from(
      options.db, console, "select your new db\n",
      [&] { return choosers.pick_file(kDatabaseExtensions); }, "No db File", database_meant);
  const std::chrono::nanoseconds started = clock();
  const std::optional<std::string> backup_path =
      backup_path_for(options, db_path, std::chrono::system_clock::now());
  check_before_writing(options, db_path, backup_path);

  RunRecord run;
  // Known from the options alone, so that the report has the same columns however the run ends.
  run.removing = options.remove_duplicates;
  run.removing_older = options.remove_older_copies;
  RunResult result;
  ReportWriter report(options.report, run, !options.dry_run, console);
  // The backup this run made, once it has its name.
  std::optional<std::string> backup_made;
  CreatedDatabase created(file_created_for(db_path),
                          open_mode(options) == OpenMode::CreateIfMissing, backup_made);
  // Opened before the Pelta folder is looked at, and closed last.
  ScoreDatabase db = [&] {
    PlaceScope place(kDatabasePlace, db_path);
    return unwrap(open_score_db(db_path, open_mode(options)));
  }();
  std::optional<FailureNote> committed;
  {
    // The score files are listed before anything is made of the database (a backup, a
    // transaction, the rows it holds), so that the report of a run that ends there still has a
    // record of each. A dry run lists every entry that would end the real run, after the
    // database's own problems, and goes on with the others.
    std::vector<RunEnded> entry_failures;
    Discovery found = discover_jobs(root, options.dry_run ? &entry_failures : nullptr);
    run.set_jobs(std::move(found.jobs));
    run.walk_failures = std::move(found.walk_failures);
    run.links_not_followed = std::move(found.links);
    RollbackRecorder rollback(run);
    ProgressDisplay* shown = nullptr;  // for the question, once it is there
    std::unique_ptr<RowSink> rows =
        row_sink_for(console, db, db_path, backup_path, options, run, &rollback.ended,
                     RepairPlace{root, question_for(options, console, shown)}, backup_made);
    FailurePolicy policy(run, options.dry_run);
    for (RunEnded& failed : entry_failures)
      run.problems.push_back(problem_of(std::move(failed), root));
    // Row by row, each row is in the database once it is put: after the last job's, so is the
    // whole import, and a failure from then on says so.
    const bool row_by_row = !options.dry_run && !options.atomic && !options.remove_duplicates;
    ReadingPipeline pipeline(run.jobs, ReadingPipeline::settings_for(options.readers));
    ProgressDisplay progress(console, run.jobs.size(), clock);
    progress.set_glyphs(kProgressGlyphs);
    if (options.quiet) progress.hide();
    shown = &progress;
    std::vector<OpenFailure> failures;
    for (std::size_t i = 0; i < run.jobs.size(); ++i) {
      const ImportJob& job = run.jobs[i];
      JobRecord& record = run.records[i];
      JobFiles files = pipeline.take(i);
      std::expected<void, IoError> chart = files.open_chart();
      if (!chart) {
        record.outcome = JobOutcome::ChartNotOpened;
        record.error = chart.error().describe();
        failures.push_back(OpenFailure{job.chart_path, std::move(chart.error())});
      } else {
        policy.begin_job(i);
        rows->begin_job(i);
        if (std::optional<JobOutcome> left_out =
                import_scores(*rows, job, db_path, files, record, policy))
          failures.push_back(changed_file(job, *left_out, record));
        if (record.outcome == JobOutcome::NotReached) record.outcome = JobOutcome::Imported;
      }
      if (row_by_row && i + 1 == run.jobs.size()) committed.emplace(std::string(kImportedNote));
      progress.advance();
    }
    {
      PlaceScope place(kDatabasePlace, db_path);
      unwrap(rows->finish());
    }
    if (options.atomic || (options.remove_duplicates && !options.dry_run))
      committed.emplace(committed_note(run));
    if (row_by_row && !committed) committed.emplace(std::string(kImportedNote));
    progress.finish_with("Done\n");

    print(console, "The importer was unable to open the following charts:\n");
    for (const OpenFailure& failure : failures)
      print(console, failure.error.describe() + " " + failure.chart_path + "\n");
    failures.clear();
    if (!run.walk_failures.empty()) print(console, walk_failures_text(run));
    // Named where counts are asked for or rows may go: scores behind a link were not read.
    if (options.summary || options.dry_run || options.remove_duplicates)
      print(console, links_not_followed_text(run));
    if (options.remove_duplicates) print(console, removed_rows_text(run, options.dry_run));
    if (options.dry_run) print(console, problems_text(run));
    if (options.summary || options.dry_run)
      print(console, summary_text(run, options.dry_run, clock() - started));
    report.write();
    // The import has succeeded: the oldest of the dated backups go, beyond as many as are kept.
    if (backup_path && backup_made && !options.backup_named)
      if (std::optional<std::string> kept = remove_older_backups(
              *backup_path, *backup_made, options.keep_backups.value_or(kDefaultBackupsKept)))
        print(console, *kept + "\n");
    result.problems_found =
        !run.problems.empty() || (options.dry_run && !run.walk_failures.empty());
    if (!options.no_wait) {
      print(console, "\nPress return to close...\n");
      unwrap(console.read_line());
    }
  }
  PlaceScope place(kDatabasePlace, db_path);
  auto closed = close_score_db(db);
  if (!closed) fail(std::string(kCloseFailureText) + closed.error().describe());
  created.keep();
  return result;
}

}  // namespace pelta
