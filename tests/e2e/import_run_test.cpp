// The built program, run headless as a user would: both paths and the return key come from
// standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "program.hpp"
#include "system_errors.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

// Feeds the built program its answers on standard input and checks its output, exit status and the
// files left behind when a choice is cancelled, nothing is there to import, charts cannot be
// opened or standard output fails. Runs that should fail go through expect_panic, except the
// backtrace test, whose standard error is longer. The listing test splits its output into prompts,
// progress and closing text.
constexpr const char* kPrompts = "select your pelta root\nselect your new db\n";

// "thread 'main' panicked at '<message>', src/<file>:<line>:<column>"
void expect_panic(const ProgramResult& r, const std::string& message, const std::string& file) {
  EXPECT_EQ(r.exit_status, 101);
  // The message is escaped so that parentheses, as in (os error 9), match themselves; line and
  // column may be any number.
  std::regex first("thread 'main' panicked at '" +
                   std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   "', " + file + ":[0-9]+:[0-9]+");
  EXPECT_TRUE(std::regex_match(r.first_err_line(), first)) << r.err;
  // Everything after the first line must be this note and nothing more. If there is no newline,
  // npos + 1 wraps to 0 and the whole text is compared, which cannot match.
  std::string second = r.err.substr(r.err.find('\n') + 1);
  EXPECT_EQ(second, "note: set PELTA2VELUNE_BACKTRACE=1 to display a backtrace\n");
}

TEST(ImportRunTest, CancellingTheFolderChooserEndsTheRunBeforeAnythingIsOpened) {
  TempDir dir;
  // An empty line and the end of input both count as cancelling.
  for (const char* input : {"\n", ""}) {
    SCOPED_TRACE(input[0] ? "empty line" : "end of input");
    ProgramResult r = run_program({.input = input});
    // The second prompt is absent, so the run ended at the first choice.
    EXPECT_EQ(r.out, "select your pelta root\n");
    expect_panic(r, "No pelta folder picked", "src/import_run.cpp");
  }
}

TEST(ImportRunTest, CancellingTheFileChooserEndsTheRunWithoutADatabase) {
  TempDir dir;
  // The first line answers the folder prompt; the empty second one cancels the file prompt.
  ProgramResult r = run_program({.input = dir.str() + "\n\n"});
  EXPECT_EQ(r.out, kPrompts);
  expect_panic(r, "No db File", "src/import_run.cpp");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ImportRunTest, ZeroJobsShowsAnEmptyLineBeforeDone) {
  TempDir dir;
  const std::string db = dir.str() + "/velune.db";
  // A bare return, the end of input and a line of text must all end the final wait. The three runs
  // share one database path, so the later two find the file already there.
  for (const char* wait : {"\n", "", "anything at all\n"}) {
    SCOPED_TRACE(wait);
    ProgramResult r = run_program({.input = answers(dir.str() + "/pelta", db, wait)});
    EXPECT_EQ(r.out, std::string(kPrompts) + closing_texts({}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
  // The database is opened (and so created) even when there is nothing to import.
  EXPECT_TRUE(fs::exists(db));
}

TEST(ImportRunTest, ChartsThatCannotBeOpenedAreListedInJobOrderAndTheirScoresLeftAlone) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  // Malformed score files: never opened, since their charts are missing.
  dir.write("pelta/score/p/s/missing.pts", "hard,normal,normal,on,on,on=x\n");
  // The extra alice folder is dropped when the chart is looked up: this file and the one above
  // both lead to songs/p/s/missing.ptc, which is therefore listed twice.
  dir.write("pelta/score/alice/p/s/missing.pts", "\xff\n");
  dir.write("pelta/score/p/folder/chart.pts", "hard,normal,normal,on,on,on\n");
  // A folder in the chart's place exists but cannot be opened as a file, which gives a different
  // error from a missing chart.
  dir.mkdir("pelta/songs/p/folder/chart.ptc");
  const std::string db = dir.str() + "/velune.db";
  make_velune_db(db);
  ProgramResult r = run_program({.input = answers(root, db)});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Transcript t = split_transcript(r.out);
  EXPECT_EQ(t.before, kPrompts);
  ASSERT_EQ(t.progress.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(is_progress_line(t.progress[i], i + 1, 3)) << t.progress[i];
  // The failure lines follow the walk order, which is the system's listing order.
  std::vector<std::string> expected;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root + "/score")) {
    std::string p = e.path().string();
    // The recursive listing also yields the folders in between, which are no jobs.
    if (!p.ends_with(".pts")) continue;
    // Searches the whole path, temporary folder included, so "folder" may appear in no other part
    // of it.
    const bool folder = p.find("folder") != std::string::npos;
    std::string chart =
        root + native(folder ? "/songs/p/folder/chart.ptc" : "/songs/p/s/missing.ptc");
    expected.push_back(
        (folder
             ? system_error_text("Is a directory (os error 21)", kWindowsAccessDenied)
             : system_error_text("No such file or directory (os error 2)", kWindowsPathNotFound)) +
        " " + chart);
  }
  EXPECT_EQ(t.after, closing_texts(expected));
  EXPECT_TRUE(score_rows(db).empty());
}

TEST(ImportRunTest, AFailedWriteToStdoutEndsTheRun) {
  struct Case {
    ProgramRun::Stdout mode;
    const char* error;
  };
  for (Case c : {Case{ProgramRun::Stdout::Closed, "Bad file descriptor (os error 9)"},
                 Case{ProgramRun::Stdout::BrokenPipe, "Broken pipe (os error 32)"}}) {
#ifdef _WIN32
    // A missing standard output handle, and a pipe whose reading end is closed.
    const std::string error = system_error_text(
        c.error, c.mode == ProgramRun::Stdout::Closed ? kWindowsInvalidHandle : kWindowsNoData);
    // Points into the string declared just above, which lives until the end of this pass of the
    // loop; c is a copy, so the list itself is unchanged.
    c.error = error.c_str();
#endif
    SCOPED_TRACE(c.error);
    TempDir dir;
    ProgramResult r =
        run_program({.input = answers(dir.str(), dir.str() + "/v.db"), .stdout_mode = c.mode});
    // A closed pipe must reach the program as a write error; death by SIGPIPE would show here as a
    // signal.
    EXPECT_EQ(r.signal, 0);
    expect_panic(r, std::string("failed printing to stdout: ") + c.error, "src/import_run.cpp");
    // The run fails while printing, before the database is opened and so created.
    EXPECT_FALSE(fs::exists(dir.str() + "/v.db"));
  }
}

TEST(ImportRunTest, TheBacktraceVariableAddsABacktrace) {
  // Cancelling the first prompt is enough to cause a panic, so no folder or database is needed.
  ProgramResult r = run_program({.input = "\n", .env = {{"PELTA2VELUNE_BACKTRACE", "1"}}});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_NE(r.err.find("stack backtrace:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run_import"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pelta::test
