// The command line of the built program: usage errors, --help and --version, scripted imports
// with the paths on the command line, the summary, the CSV report and the dry run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "discovery.hpp"
#include "program.hpp"
#include "system_errors.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelpLine = "Try 'pelta2velune --help' for more information.\n";
constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";
constexpr const char* kGoodHard = "hard,normal,normal,on,on,on=200,1,0,75\n";
// A score path that the report must quote (Windows names cannot hold a quote).
#ifdef _WIN32
constexpr const char* kQuotedName = "pack/a, b/normal";
#else
constexpr const char* kQuotedName = "pack/a, \"b\"/normal";
#endif

// A Pelta installation and a Velune database in a folder of their own.
struct Install {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Install() { make_velune_db(db); }
  // A job below score/ and songs/; no chart when chart is nullptr.
  std::string job(const std::string& below, const char* chart, const std::string& scores) {
    if (chart) dir.write("pelta/songs/" + below + ".ptc", chart);
    return dir.write("pelta/score/" + below + ".pts", scores);
  }
  std::vector<std::string> scripted(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// The records of a CSV text with CRLF line ends and RFC 4180 quoting.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::exchange(field, {}));
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      record.push_back(std::exchange(field, {}));
      records.push_back(std::exchange(record, {}));
      ++i;
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && record.empty()) << "the report does not end with CRLF";
  return records;
}

// The message of a fatal diagnostic: what stands between "panicked at '" and "', src/".
std::string panic_message(const ProgramResult& r) {
  std::smatch m;
  const std::string line = r.first_err_line();
  if (!std::regex_match(line, m, std::regex("thread 'main' panicked at '(.*)', src/.*"))) return {};
  return m[1];
}

TEST(CommandLineTest, AWrongCommandLineNamesTheProblemAndOpensNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // "{dir}" stands for a fresh folder that must stay empty: nothing named is opened or created.
  const std::vector<Case> cases = {
      {{"--db", "{dir}/x.db", "--bogus"}, "unknown option '--bogus'"},
      {{"--db", "{dir}/x.db", "stray"}, "unexpected argument 'stray'"},
      {{"--db", "{dir}/x.db", "--pelta"}, "--pelta needs a value"},
      {{"--pelta=", "--db", "{dir}/x.db"}, "--pelta needs a value"},
      {{"--report", "", "--db", "{dir}/x.db"}, "--report needs a value"},
      {{"--db={dir}/x.db", "--db", "{dir}/y.db"}, "--db was given more than once"},
      {{"--quiet", "--quiet", "--report", "{dir}/r.csv"}, "--quiet was given more than once"},
      {{"--quiet=1", "--db", "{dir}/x.db"}, "--quiet takes no value"},
      {{"--backup=", "--db", "{dir}/x.db"}, "--backup= needs a file name"},
      {{"--dry-run", "--atomic", "--db", "{dir}/x.db", "--report", "{dir}/r.csv"},
       "--atomic writes, and --dry-run writes nothing"},
      {{"--backup", "--dry-run", "--db", "{dir}/x.db"},
       "--backup comes before writing, and --dry-run writes nothing"},
      {{"--skip-existing", "--remove-older-copies", "--db", "{dir}/x.db"},
       "--remove-older-copies widens --remove-duplicates: give both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    TempDir dir;
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      if (const std::size_t at = arg.find("{dir}"); at != std::string::npos)
        arg.replace(at, 5, dir.str());
      args.push_back(arg);
    }
    ProgramResult r = run_program({.args = args, .input = "\n\n\n"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "pelta2velune: " + c.problem + "\n" + kHelpLine);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(CommandLineTest, HelpDescribesEveryOptionAndVersionNamesTheBuild) {
  ProgramResult help = run_program({.args = {"--help"}});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* option :
       {"--pelta DIR", "--db FILE", "--no-wait", "--quiet", "--summary", "--report FILE",
        "--dry-run", "--skip-existing", "--atomic", "--backup[=FILE]", "--wait-on-failure",
        "--remove-duplicates", "--remove-older-copies", "\"I imported twice\"", "--help",
        "--version", "Exit status:", "Examples:"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // --help wins over everything else on the line, also over mistakes.
  EXPECT_EQ(run_program({.args = {"--bogus", "--help"}}).out, help.out);

  ProgramResult version = run_program({.args = {"--version"}});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "pelta2velune " PELTA2VELUNE_VERSION "\n");
}

TEST(CommandLineTest, PathsOnTheCommandLineMustExistAndNothingIsCreated) {
  Install s;
  fs::create_directories(s.root);
  const std::string missing_db = s.dir.str() + "/typo.db";
  ProgramResult r = run_program({.args = {"--pelta", s.root, "--db", missing_db}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the database '" + missing_db +
                       "' does not exist (a database named with --db is never created)\n");
  EXPECT_FALSE(fs::exists(missing_db));

  r = run_program({.args = {"--pelta", s.root + "/nope", "--db", s.db}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the Pelta folder '" + s.root +
                       "/nope' does not exist or is not a folder\n");
}

// A --pelta folder is taken as written: the separators after it name no other folder, so the
// messages join names with one; a space or a dot at its end is part of the name, which a folder
// that does not exist then points out.
TEST(CommandLineTest, APeltaFolderIsTakenAsWrittenWithoutTheSeparatorsAfterIt) {
  Install s;
  s.job("pack/one/normal", "chart one", kGood);
  s.job("pack/gone/normal", nullptr, kGood);
  const std::string missing =
      system_error_text("No such file or directory (os error 2)", kWindowsPathNotFound) + " " +
      s.root + native("/songs/pack/gone/normal.ptc");
  for (const std::string& pelta : {s.root + "/", s.root + native("/") + native("/")}) {
    SCOPED_TRACE(pelta);
    ProgramResult r =
        run_program({.args = {"--pelta", pelta, "--db", s.db, "--no-wait", "--quiet"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Done\nThe importer was unable to open the following charts:\n" + missing + "\n");
  }
  EXPECT_EQ(score_rows(s.db).size(), 2u);
  const std::string before = read_file(s.db);
  for (const auto& [end, note] :
       {std::pair{" ", "its name ends with a space"}, std::pair{".", "its name ends with a dot"}}) {
    SCOPED_TRACE(note);
    ProgramResult r = run_program({.args = {"--pelta", s.root + end, "--db", s.db, "--no-wait"}});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "pelta2velune: the Pelta folder '" + s.root + end +
                         "' does not exist or is not a folder (" + note + ")\n");
    EXPECT_EQ(read_file(s.db), before);
  }
}

TEST(CommandLineTest, AScriptedImportGivesTheRowsOfTheInteractiveRunAndShowsNoPromptOrWait) {
  Install s;
  s.job("pack/one/normal", "chart one", std::string(kGood) + kGoodHard);
  s.job("pack/two/hard", "chart two", std::string("# comment\n") + kGoodHard);
  s.job("pack/gone/normal", nullptr, kGood);
  const std::string interactive_db = s.dir.str() + "/interactive.db";
  make_velune_db(interactive_db);
  ProgramResult interactive = run_program({.input = answers(s.root, interactive_db)});
  ASSERT_EQ(interactive.exit_status, 0) << interactive.err;

  // No standard input at all: nothing may wait for it.
  ProgramResult r = run_program({.args = s.scripted({"--quiet"})});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(score_rows(s.db), score_rows(interactive_db));
  EXPECT_EQ(score_rows(s.db).size(), 3u);
  const std::string missing =
      system_error_text("No such file or directory (os error 2)", kWindowsPathNotFound) + " " +
      s.root + native("/songs/pack/gone/normal.ptc");
  EXPECT_EQ(r.out,
            "Done\nThe importer was unable to open the following charts:\n" + missing + "\n");

  // The summary after the same texts; the rows go in again, as nothing asks to skip them.
  r = run_program({.args = s.scripted({"--quiet", "--summary"})});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Done\nThe importer was unable to open the following charts:\n" +
                                missing + "\n\nSummary:\n"))
      << r.out;
  for (const char* line :
       {"  Score files found:               3\n", "  Charts not opened:               1\n",
        "  Accepted lines:                  3\n", "  Rows inserted:                   3\n",
        "  Rows skipped (already present):  0\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  Time: +[0-9]+\\.[0-9] s\n$"))) << r.out;
  EXPECT_EQ(score_rows(s.db).size(), 6u);
}

TEST(CommandLineTest, NamesBeyondAsciiReachTheProgramWhole) {
  TempDir dir;
  // Made through UTF-8 paths of the test's own: on Windows a narrow file name would pass through
  // the ANSI code page.
  const auto utf8 = [](const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
  };
  const std::string root = dir.str() + "/星屑 Échos";
  fs::create_directories(utf8(root + "/songs/p/s"));
  fs::create_directories(utf8(root + "/score/p/s"));
  write_file(utf8(root + "/songs/p/s/c.ptc"), "abc");
  write_file(utf8(root + "/score/p/s/c.pts"), kGood);
  const std::string db = dir.str() + "/velune ü.db";
  make_velune_db(db);
  ProgramResult r = run_program({.args = {"--pelta", root, "--db", db, "--no-wait", "--quiet"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(score_rows(db).size(), 1u);
  EXPECT_EQ(r.out, "Done\nThe importer was unable to open the following charts:\n");
}

// The report of a run that a malformed line ends: the jobs before it as they went, the one that
// ended the run with its message, the rest not reached; the counts are the rows in the database.
TEST(CommandLineTest, TheReportRecordsEveryScoreFileAlsoWhenAFailureEndsTheRun) {
  Install s;
  s.job(kQuotedName, "chart a", std::string(kGood) + kGoodHard);
  s.job("pack/b/normal", nullptr, kGood);
  s.job("pack/c/normal", "chart c", std::string(kGood) + "normal,normal,normal,on,on,on=x,0,0,1\n");
  s.job("pack/d/normal", "chart d", kGood);
  s.job("pack/e/normal", "chart e", kGood);
  const std::vector<ImportJob> jobs = discover_jobs(s.root).jobs;
  const auto at = [&](const std::string& below) {
    return std::ranges::find(jobs, s.root + native("/score/" + below + ".pts"),
                             &ImportJob::score_path) -
           jobs.begin();
  };
  const std::string report = s.dir.str() + "/report.csv";
  write_file(report, "an older report");
  ProgramResult r = run_program({.args = s.scripted({"--report", report, "--quiet"})});
  ASSERT_EQ(r.exit_status, 101) << r.err;
  const std::string message = panic_message(r);
  ASSERT_NE(message, "") << r.err;

  const std::vector<std::vector<std::string>> records = parse_csv(read_file(report));
  ASSERT_EQ(records.size(), jobs.size() + 1);
  EXPECT_EQ(records[0],
            (std::vector<std::string>{"score_path", "chart_path", "chart_hash", "timestamp",
                                      "rows_inserted", "rows_skipped", "outcome", "error"}));
  const std::vector<std::string> rows = score_rows(s.db);
  std::size_t inserted = 0;
  const auto ended = at("pack/c/normal");
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::vector<std::string>& record = records[i + 1];
    SCOPED_TRACE(jobs[i].score_path);
    ASSERT_EQ(record.size(), 8u);
    EXPECT_EQ(record[0], jobs[i].score_path);
    EXPECT_EQ(record[1], jobs[i].chart_path);
    std::string outcome = static_cast<std::ptrdiff_t>(i) < ended ? "imported" : "not reached";
    if (static_cast<std::ptrdiff_t>(i) == ended) outcome = "ended the run";
    if (static_cast<std::ptrdiff_t>(i) == at("pack/b/normal") && outcome != "not reached")
      outcome = "chart not opened";
    EXPECT_EQ(record[6], outcome);
    if (outcome == "imported" || outcome == "ended the run") {
      // The hash and the time are those of the job's rows in the database.
      const auto of_chart = std::ranges::count_if(
          rows, [&](const std::string& row) { return row.ends_with("'" + record[2] + "'"); });
      EXPECT_EQ(std::to_string(of_chart), record[4]);
      EXPECT_EQ(record[2].size(), 40u);
      EXPECT_FALSE(record[3].empty());
      inserted += std::stoul(record[4]);
    } else {
      EXPECT_EQ(record[2], "");
      EXPECT_EQ(record[4], "0");
    }
    EXPECT_EQ(record[5], "0");
    if (outcome == "ended the run") {
      EXPECT_EQ(record[4], "1");
      EXPECT_EQ(record[7], message);
    } else if (outcome == "chart not opened") {
      EXPECT_EQ(record[7],
                system_error_text("No such file or directory (os error 2)", kWindowsPathNotFound));
    } else {
      EXPECT_EQ(record[7], "");
    }
  }
  EXPECT_EQ(inserted, rows.size());
}

// After an atomic import that a failure rolled back, nothing is in the database and no record
// says otherwise: the score files before the failure are rolled back, with no row inserted.
TEST(CommandLineTest, TheReportOfARolledBackImportClaimsNoRowAndNoImportedFile) {
  Install s;
  exec_sql(s.db, "INSERT INTO Scores(score, chart_hash) VALUES(42, 'kept')");
  for (const char* song : {"a", "b", "c", "d"})
    s.job(std::string("pack/") + song + "/normal", song, std::string(kGood) + kGoodHard);
  s.job("pack/gone/normal", nullptr, kGood);
  const std::vector<ImportJob> jobs = discover_jobs(s.root).jobs;
  // A malformed line in the last score file whose chart exists: every other row is in by then.
  const auto last = std::find_if(jobs.rbegin(), jobs.rend(),
                                 [](const ImportJob& job) { return fs::exists(job.chart_path); });
  ASSERT_NE(last, jobs.rend());
  write_file(last->score_path, std::string(kGood) + "normal,normal,normal,on,on,on=x,0,0,1\n");
  const std::string report = s.dir.str() + "/report.csv";

  ProgramResult r = run_program({.args = s.scripted({"--atomic", "--report", report, "--quiet"})});
  ASSERT_EQ(r.exit_status, 101) << r.err;
  const std::string message = panic_message(r);
  ASSERT_NE(message, "") << r.err;
  EXPECT_EQ(score_rows(s.db).size(), 1u);
  const std::vector<std::vector<std::string>> records = parse_csv(read_file(report));
  ASSERT_EQ(records.size(), jobs.size() + 1);
  const std::size_t ended = static_cast<std::size_t>(jobs.rend() - last) - 1;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::vector<std::string>& record = records[i + 1];
    SCOPED_TRACE(jobs[i].score_path);
    ASSERT_EQ(record.size(), 8u);
    EXPECT_EQ(record[0], jobs[i].score_path);
    EXPECT_EQ(record[4], "0");
    if (i == ended) {
      EXPECT_EQ(record[6], "ended the run");
      EXPECT_EQ(record[7], message);
    } else if (i > ended) {
      EXPECT_EQ(record[6], "not reached");
    } else if (!fs::exists(jobs[i].chart_path)) {
      EXPECT_EQ(record[6], "chart not opened");
    } else {
      // Its rows were read and went in before the failure: the chart hash is there.
      EXPECT_EQ(record[6], "rolled back");
      EXPECT_EQ(record[2].size(), 40u);
      EXPECT_EQ(record[7], "");
    }
  }
}

// Score files with problems of every kind a line or a job can have, and a fix for each.
struct Troubled {
  Install s;
  // Per score file: its lines; the lines at the listed numbers (1-based) are bad, and are
  // replaced by a good line one at a time as the real runs meet them.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::size_t>>> files;

  void add(const std::string& below, const char* chart, std::vector<std::string> lines,
           std::vector<std::size_t> bad) {
    s.job(below, chart, "");
    // Named as the program names it, so that its report and problem list can be matched.
    files[s.root + native("/score/" + below + ".pts")] = {std::move(lines), std::move(bad)};
    write_all();
  }
  void write_all() {
    for (const auto& [path, file] : files) {
      std::string text;
      for (const std::string& line : file.first) text += line + "\n";
      write_file(path, text);
    }
  }
  // Mends the first remaining bad line of the file.
  void fix(const std::string& path) {
    auto& [lines, bad] = files.at(path);
    ASSERT_FALSE(bad.empty()) << path << " has no problem left";
    lines[bad.front() - 1] = "normal,normal,normal,on,on,on=1,0,0,1";
    bad.erase(bad.begin());
    write_all();
  }
};

TEST(CommandLineTest, ADryRunListsTheProblemsThatRealRunsWouldEndOnAndLeavesTheDatabaseAlone) {
  Troubled t;
  t.add("p/score/normal", "c1", {"normal,normal,normal,on,on,on=12x,0,0,1", kGood}, {1});
  t.add("p/fields/normal", "c2", {kGood, "# ok", "hard,normal,normal,on,on,on=5,0", kGood}, {3});
  t.add("p/two/normal", "c3",
        {"normal,normal,normal,on,on,on", kGood, "hard,normal,normal,on,on,on=1,0,0,1e", kGood},
        {1, 3});
  t.add("p/fine/normal", "c4", {kGood, kGoodHard}, {});
  t.add("p/gone/normal", nullptr, {"normal,normal,normal,on,on,on=12x,0,0,1"}, {});
  t.s.job("p/folder/normal", "c5", "");  // its score path becomes a folder: it cannot be read
  fs::remove(t.s.root + "/score/p/folder/normal.pts");
  fs::create_directories(t.s.root + "/score/p/folder/normal.pts");
  const std::string folder_job = t.s.root + native("/score/p/folder/normal.pts");
  exec_sql(t.s.db, "INSERT INTO Scores(score) VALUES(1)");

  const std::string before = read_file(t.s.db);
  const auto modified = fs::last_write_time(t.s.db);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(t.s.dir.path()))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  const std::vector<std::string> files_before = listing();
  ProgramResult dry = run_program({.args = t.s.scripted({"--dry-run", "--quiet"})});
  EXPECT_EQ(dry.exit_status, 1) << dry.err;
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(read_file(t.s.db), before);
  EXPECT_EQ(fs::last_write_time(t.s.db), modified);
  EXPECT_EQ(listing(), files_before);

  // The dry run's problems, in its order: "score path:line: message" or "score path: message".
  std::vector<std::pair<std::string, std::string>> listed;
  const std::string heading = "\nProblems the import would end on (5):\n";
  const std::size_t from = dry.out.find(heading);
  ASSERT_NE(from, std::string::npos) << dry.out;
  const std::size_t to = dry.out.find("\n\n", from + heading.size());
  std::string block = dry.out.substr(from + heading.size(), to - from - heading.size() + 1);
  static const std::regex problem_line("(.*\\.pts)(:[0-9]+)?: (.*)");
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find('\n', at);
    std::smatch m;
    const std::string line = block.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(line, m, problem_line)) << line;
    listed.emplace_back(m[1], m[3]);
    at = end + 1;
  }
  EXPECT_NE(dry.out.find("  Rows to insert:                  7\n"), std::string::npos) << dry.out;

  // Real runs, each on a fresh copy of the database, one problem mended after each.
  std::vector<std::pair<std::string, std::string>> met;
  const std::string report = t.s.dir.str() + "/report.csv";
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string copy = t.s.dir.str() + "/copy.db";
    write_file(copy, read_file(t.s.db));
    ProgramResult real = run_program(
        {.args = {"--pelta", t.s.root, "--db", copy, "--no-wait", "--quiet", "--report", report}});
    if (real.exit_status == 0) break;
    ASSERT_EQ(real.exit_status, 101) << real.err;
    std::string path;
    for (const auto& record : parse_csv(read_file(report)))
      if (record[6] == "ended the run") path = record[0];
    met.emplace_back(path, panic_message(real));
    if (path == folder_job) {
      fs::remove(path);
      write_file(path, kGood);
    } else {
      t.fix(path);
    }
  }
  EXPECT_EQ(listed.size(), 5u);
  // The same problems in the same order: both follow the walk, and a file's lines in order.
  EXPECT_EQ(listed, met);

  // Everything mended: the dry run finds nothing and would complete.
  dry = run_program({.args = t.s.scripted({"--dry-run", "--quiet"})});
  EXPECT_EQ(dry.exit_status, 0) << dry.out;
  EXPECT_NE(dry.out.find("\nNo problems found: the import would complete.\n"), std::string::npos);
}

// Reported once, as a problem of the database, not of the score line where the real run ends.
TEST(CommandLineTest, ADryRunReportsADatabaseThatCannotTakeTheRowsAsAProblemOfTheDatabase) {
  struct Case {
    const char* what;
    const char* schema;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no Scores table", "CREATE TABLE Other(x)", "no such table: Scores"},
      {"a column missing",
       "CREATE TABLE Scores(score, crit, near, miss, gameflags, replay, timestamp, chart_hash)",
       "table Scores has no column named gauge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install s;
    fs::remove(s.db);
    exec_sql(s.db, c.schema);
    s.job("p/s/normal", "chart", std::string("# x\n") + kGood + kGood);
    ProgramResult dry = run_program({.args = s.scripted({"--dry-run", "--quiet"})});
    EXPECT_EQ(dry.exit_status, 1);
    ProgramResult real = run_program({.args = s.scripted({"--quiet"})});
    EXPECT_EQ(real.exit_status, 101);
    const std::string message = panic_message(real);
    EXPECT_NE(message.find(c.message), std::string::npos) << real.err;
    EXPECT_NE(
        dry.out.find("\nProblems the import would end on (1):\n" + s.db + ": " + message + "\n"),
        std::string::npos)
        << dry.out;
  }
}

}  // namespace
}  // namespace pelta::test

namespace pelta::test {
namespace {

constexpr const char* kWaitPrompt = "\nPress return to close...\n";

TEST(CommandLineTest, WaitOnFailureWaitsForReturnAfterAFailureOnly) {
  Install s;
  s.job("p/s/normal", "chart", "normal,normal,normal,on,on,on=x,0,0,1\n");
  const std::vector<std::string> args = {"--pelta", s.root,    "--db",
                                         s.db,      "--quiet", "--wait-on-failure"};
  // The diagnostic as always, then the normal end's prompt; the end of input ends the wait.
  ProgramResult r = run_program({.args = args});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_NE(panic_message(r), "") << r.err;
  EXPECT_EQ(r.out, kWaitPrompt);
#ifndef _WIN32  // the Windows runner cannot keep standard input open or kill on a cue
  // With standard input open it is still there once the prompt is out: it waits.
  r = run_program(
      {.args = args,
       .keep_stdin_open = true,
       .kill_after = std::chrono::seconds(60),
       .kill_when = [](const ProgramResult& so_far) { return so_far.out.ends_with(kWaitPrompt); }});
  EXPECT_TRUE(r.killed_on_cue) << r.out << r.err;
#endif

  // After success the one normal wait; a cancelled chooser ends at once: the user chose to stop.
  s.job("p/s/normal", "chart", kGood);
  r = run_program({.args = args, .input = "\n"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Done\nThe importer was unable to open the following charts:\n") +
                       kWaitPrompt);
#ifndef _WIN32
  r = run_program({.args = {"--wait-on-failure"},
                   .input = "\n",
                   .keep_stdin_open = true,
                   .kill_after = std::chrono::seconds(60)});
  EXPECT_FALSE(r.killed) << "a cancelled chooser waited";
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "select your pelta root\n");
  EXPECT_NE(r.err.find("No pelta folder picked"), std::string::npos) << r.err;
#endif
}

}  // namespace
}  // namespace pelta::test
