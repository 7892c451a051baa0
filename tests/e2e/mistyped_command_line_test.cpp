// Command lines with a mistake in them, end to end: a report or a backup that names the database,
// an option's name taken for a missing value, a report folder or a standard output that cannot
// be written. Each must end the run before it writes, and leave the database, its backup and
// every other file as they were. And after the commit of an atomic import, whatever fails says
// that the rows are in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#ifndef _WIN32
#include "fault_injection.hpp"
#else
#include <windows.h>
#endif
#include "program.hpp"
#include "system_errors.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelpLine = "Try 'pelta2velune --help' for more information.\n";
constexpr const char* kWaitPrompt = "\nPress return to close...\n";
constexpr const char* kCommitted =
    " (after the commit: every row of this import is in the database)";
constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";

// A Pelta folder with one score file of two rows, a Velune database with one row of its own,
// and another SQLite database, all in one folder.
struct Folder {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  std::string other = dir.str() + "/scores.sqlite";
  Folder() {
    dir.write("pelta/songs/p/s/normal.ptc", "chart");
    dir.write("pelta/score/p/s/normal.pts", std::string(kGood) + kGood);
    make_velune_db(db);
    exec_sql(db, "INSERT INTO Scores(score) VALUES(1)");
    make_velune_db(other);
  }
  // Every file below the folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file()) all[entry.path().string()] = read_file(entry.path());
    return all;
  }
  // The text with {dir}, {db} and {root} replaced; {db:upper} is the database's path in capitals
  // with backslashes, {db:\\} with backslashes, {db:/} with slashes.
  std::string expand(std::string text) const {
    const auto with = [](std::string path, char from, char to) {
      std::ranges::replace(path, from, to);
      return path;
    };
    std::string upper = with(db, '/', '\\');
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{dir}", dir.str()},
                                      {"{db}", db},
                                      {"{root}", root},
                                      {"{db:upper}", upper},
                                      {"{db:\\}", with(db, '/', '\\')},
                                      {"{db:/}", with(db, '\\', '/')}})
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
  }
};

struct Case {
  std::string what;
  std::vector<std::string> args;  // after --pelta {root} --db {db} --no-wait --quiet
  std::string err;                // all of standard error
  int status = 2;
  std::string out;
};

// Each command line ends with its status and text, and no file in the folder changes: no report
// is written, the database keeps its bytes and nothing is created.
void expect_nothing_written(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder s;
    std::vector<std::string> args = {"--pelta", s.root, "--db", s.db, "--no-wait", "--quiet"};
    for (const std::string& arg : c.args) args.push_back(s.expand(arg));
    const std::map<std::string, std::string> before = s.files();
    ProgramResult r = run_program({.args = args, .working_dir = s.dir.str()});
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, s.expand(c.err));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(s.files(), before);
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }
}

std::string usage(const std::string& problem) {
  return "pelta2velune: " + problem + "\n" + kHelpLine;
}

TEST(MistypedCommandLineTest, AReportOrBackupThatNamesTheDatabaseIsAUsageError) {
  expect_nothing_written({
      {"the database",
       {"--report", "{db}"},
       "pelta2velune: the report '{db}' is the same file as the database '{db}'\n"},
      {"the database in a dry run",
       {"--dry-run", "--report", "{dir}/./velune.db"},
       "pelta2velune: the report '{dir}/./velune.db' is the same file as the database '{db}'\n"},
      {"the database, relative to the working folder",
       {"--report", "velune.db"},
       "pelta2velune: the report 'velune.db' is the same file as the database '{db}'\n"},
      {"its -wal file, which does not exist",
       {"--atomic", "--report", "{db}-wal"},
       "pelta2velune: the report '{db}-wal' is the same file as the database's -wal file "
       "'{db}-wal'\n"},
      {"its -journal file",
       {"--report", "{dir}/pelta/../velune.db-journal"},
       "pelta2velune: the report '{dir}/pelta/../velune.db-journal' is the same file as the "
       "database's -journal file '{db}-journal'\n"},
      {"the backup of the same run",
       {"--backup={dir}/before.db", "--report", "{dir}/before.db"},
       "pelta2velune: the report '{dir}/before.db' is the same file as the backup "
       "'{dir}/before.db'\n"},
      {"a backup that names the -shm file",
       {"--backup={db}-shm"},
       "pelta2velune: the backup '{db}-shm' is the same file as the database's -shm file "
       "'{db}-shm'\n"},
      {"a backup that names the database",
       {"--backup={db}", "--atomic"},
       "pelta2velune: the backup '{db}' is the same file as the database '{db}'\n"},
      {"an SQLite database of another name",
       {"--report", "{dir}/scores.sqlite"},
       "pelta2velune: the report '{dir}/scores.sqlite' is an SQLite database, which a report "
       "never replaces\n"},
  });
}

#ifdef _WIN32
// Windows names one file in any case and with either separator.
TEST(MistypedCommandLineTest, OnWindowsTheReportGuardIgnoresCaseAndTheSeparator) {
  expect_nothing_written({
      {"the database in capitals",
       {"--report", "{db:upper}"},
       "pelta2velune: the report '{db:upper}' is the same file as the database '{db}'\n"},
      {"the database with backslashes",
       {"--report", "{db:\\}"},
       "pelta2velune: the report '{db:\\}' is the same file as the database '{db}'\n"},
      {"the database with slashes",
       {"--report", "{db:/}"},
       "pelta2velune: the report '{db:/}' is the same file as the database '{db}'\n"},
      {"its -wal file, which does not exist, in capitals with backslashes",
       {"--report", "{db:upper}-WAL"},
       "pelta2velune: the report '{db:upper}-WAL' is the same file as the database's -wal file "
       "'{db}-wal'\n"},
  });
}
#endif

TEST(MistypedCommandLineTest, AnOptionNameIsNeverTakenForAMissingValue) {
  expect_nothing_written({
      {"--report --dry-run", {"--report", "--dry-run"}, usage("--report needs a value")},
      {"--report --skip-existing",
       {"--report", "--skip-existing"},
       usage("--report needs a value")},
      {"--report --db=x", {"--report", "--db={dir}/x.db"}, usage("--report needs a value")},
      {"--pelta --db x", {"--pelta", "--db", "x.db"}, usage("--pelta needs a value")},
      {"--db --atomic", {"--db", "--atomic"}, usage("--db needs a value")},
      {"--backup=--atomic", {"--backup=--atomic"}, usage("--backup= needs a file name")},
  });
}

TEST(MistypedCommandLineTest, AValueSpeltWithAnEqualsSignMayLookLikeAnOption) {
  Folder s;
  ProgramResult r = run_program(
      {.args = {"--pelta", s.root, "--db", s.db, "--no-wait", "--quiet", "--report=--dry-run"},
       .working_dir = s.dir.str()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(s.dir.path() / "--dry-run").starts_with("score_path,"));
  EXPECT_EQ(score_rows(s.db).size(), 3u);
}

TEST(MistypedCommandLineTest, WhatCanFailBeforeTheFirstWriteIsTriedBeforeIt) {
  expect_nothing_written({
      {"the report's folder is missing",
       {"--atomic", "--report", "{dir}/missing/r.csv"},
       "pelta2velune: the folder of the report '{dir}/missing/r.csv' does not exist\n"},
      {"the report's folder is missing, no --atomic",
       {"--skip-existing", "--report", "{dir}/missing/r.csv"},
       "pelta2velune: the folder of the report '{dir}/missing/r.csv' does not exist\n"},
  });

  Folder s;
  const std::map<std::string, std::string> before = s.files();
  ProgramResult r =
      run_program({.args = {"--pelta", s.root, "--db", s.db, "--no-wait", "--quiet", "--atomic"},
                   .stdout_mode = ProgramRun::Stdout::Closed});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_TRUE(r.first_err_line().starts_with(
      "thread 'main' panicked at 'standard output cannot be written: " +
      system_error_text("Bad file descriptor (os error 9)", kWindowsInvalidHandle) + "', src/"))
      << r.err;
  EXPECT_EQ(s.files(), before);
}

#ifndef _WIN32
TEST(MistypedCommandLineTest, APipeThatNobodyReadsIsFoundBeforeTheFirstWrite) {
  Folder s;
  const std::map<std::string, std::string> before = s.files();
  ProgramResult r = run_program({.args = {"--pelta", s.root, "--db", s.db, "--no-wait", "--quiet"},
                                 .stdout_mode = ProgramRun::Stdout::BrokenPipe});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_TRUE(r.first_err_line().starts_with(
      "thread 'main' panicked at 'standard output cannot be written: Broken pipe (os error 32)'"))
      << r.err;
  EXPECT_EQ(s.files(), before);
}
#endif

TEST(MistypedCommandLineTest, WaitOnFailureWaitsAfterAWrongCommandLineToo) {
  Folder s;
  const std::string missing = s.dir.str() + "/typo.db";
  ProgramResult r =
      run_program({.args = {"--pelta", s.root, "--db", missing, "--wait-on-failure"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the database '" + missing +
                       "' does not exist (a database named with --db is never created)\n");
  EXPECT_EQ(r.out, kWaitPrompt);

  r = run_program({.args = {"--wait-on-failure", "--db"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, usage("--db needs a value"));
  EXPECT_EQ(r.out, kWaitPrompt);

  r = run_program({.args = {"--report", s.db, "--db", s.db, "--wait-on-failure"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, kWaitPrompt);

  // Without it, a usage error ends at once, as before.
  r = run_program({.args = {"--pelta", s.root, "--db", missing}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
#ifndef _WIN32  // the Windows runner cannot keep standard input open
  // With standard input open the program is still waiting once the prompt is out.
  r = run_program(
      {.args = {"--wait-on-failure", "--bogus"},
       .keep_stdin_open = true,
       .kill_after = std::chrono::seconds(60),
       .kill_when = [](const ProgramResult& so_far) { return so_far.out.ends_with(kWaitPrompt); }});
  EXPECT_TRUE(r.killed_on_cue) << r.out << r.err;
#endif
}

// After the commit, every row is in: a failure must say so, or an import run again without
// --skip-existing would double them. Before the commit and without --atomic it says nothing of
// the kind.
TEST(MistypedCommandLineTest, AFailureAfterTheCommitSaysThatEveryRowIsInTheDatabase) {
  struct After {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    std::string message;  // the start of the panic message, before the note
    ProgramRun::Stdout stdout_mode = ProgramRun::Stdout::Captured;
    std::string stdout_path;
    std::vector<std::pair<std::string, std::string>> env;
    bool report_held = false;  // an existing report that another program holds open
  };
  std::vector<After> cases = {
      {"the wait for return", {}, "\xff\n", "unwrapped a result holding an error: InvalidData"},
  };
  // The report cannot be put in place: everything before the import passes (a report that names
  // a folder is refused before anything is opened), the last step of writing it fails.
#ifdef _WIN32
  cases.push_back({.what = "the report",
                   .args = {"--no-wait", "--report", "{dir}/report"},
                   .message = "failed writing the report to {dir}/report: " +
                              system_error_text("", kWindowsAccessDenied),
                   .report_held = true});
#else
  cases.push_back({"standard output",
                   {"--no-wait"},
                   "",
                   "write() fail",
                   ProgramRun::Stdout::File,
                   "/dev/full"});
  if (kPreloadWorks)
    cases.push_back(
        {.what = "the report",
         .args = {"--no-wait", "--report", "{dir}/report"},
         .message = "failed writing the report to {dir}/report: Input/output error (os error 5)",
         .env = fault_environment({.calls = "rename", .paths = {"/report"}, .nth = 1})});
#endif
  for (const After& c : cases) {
    for (const bool atomic : {true, false}) {
      SCOPED_TRACE(c.what + (atomic ? " with --atomic" : " without --atomic"));
      Folder s;
#ifdef _WIN32
      // Held open by this process and shared with nobody, the older report cannot be replaced.
      HANDLE held = INVALID_HANDLE_VALUE;
      if (c.report_held) {
        const std::string report = s.dir.write("report", "an older report");
        held = CreateFileW(fs::path(report).wstring().c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
      }
#endif
      std::vector<std::string> args = {"--pelta", s.root, "--db", s.db, "--quiet"};
      if (atomic) args.push_back("--atomic");
      for (const std::string& arg : c.args) args.push_back(s.expand(arg));
      ProgramResult r = run_program({.args = args,
                                     .input = c.input,
                                     .env = c.env,
                                     .stdout_mode = c.stdout_mode,
                                     .stdout_path = c.stdout_path});
#ifdef _WIN32
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
#endif
      EXPECT_EQ(r.exit_status, 101);
      const std::string line = r.first_err_line();
      const std::string start = "thread 'main' panicked at '" + s.expand(c.message);
      EXPECT_TRUE(line.starts_with(start)) << r.err;
      const std::size_t end = line.rfind("', src/");
      ASSERT_NE(end, std::string::npos) << r.err;
      EXPECT_EQ(line.substr(0, end).ends_with(kCommitted), atomic) << r.err;
      EXPECT_EQ(score_rows(s.db).size(), 3u);
    }
  }
}

// A relative Pelta folder from a deep working folder: the charts' relative paths are short, their
// full paths longer than the classic limit of 260 characters, and every chart is opened.
TEST(RelativePathTest, ARelativePeltaFolderFromADeepWorkingFolderOpensEveryChart) {
  TempDir dir;
  const std::string deep =
      dir.mkdir(std::string(50, 'w') + "/" + std::string(50, 'x') + "/" + std::string(50, 'y'));
  const std::string below = "p/" + std::string(70, 's') + "/normal";
  dir.write(deep.substr(dir.str().size() + 1) + "/P/songs/" + below + ".ptc", "chart");
  dir.write(deep.substr(dir.str().size() + 1) + "/P/score/" + below + ".pts", kGood);
  const std::string db = dir.str() + "/velune.db";
  make_velune_db(db);
  ASSERT_GT(fs::absolute(fs::path(deep) / "P/songs" / (below + ".ptc")).string().size(), 260u);
  ProgramResult r = run_program(
      {.args = {"--pelta", "P", "--db", db, "--no-wait", "--quiet"}, .working_dir = deep});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Done\nThe importer was unable to open the following charts:\n");
  EXPECT_EQ(score_rows(db).size(), 1u);
}

}  // namespace
}  // namespace pelta::test
