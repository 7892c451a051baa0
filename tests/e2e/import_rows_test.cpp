// Whole imports with the built program: the rows that arrive, and what a malformed score file
// or an unusable database does to a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Lays out charts and score files in a temporary folder, runs the built program on them through
// its standard input, then checks the rows in the database, the exit status and the printed text.
// Most tests use Pelta: its constructor makes the database, job adds a chart with its score file,
// and run must come after the last job. Tests that need a broken database, or none, build their
// own TempDir. Rows are compared as score_rows gives them, columns joined by bars and text in SQL
// quotes, which is why the hash constants carry quotes of their own.
constexpr const char* kSha1Abc = "'a9993e364706816aba3e25717850c26c9cd0d89d'";
constexpr const char* kSha1Empty = "'da39a3ee5e6b4b0d3255bfef95601890afd80709'";

void set_mtime(const std::string& path, std::int64_t seconds) {
  set_modification_time(path, seconds, 0);
}

// A Pelta folder with one job per score file, each chart present.
struct Pelta {
  // Must stay the first member: root and db are initialised from it, and members are initialised
  // in the order of their declaration.
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Pelta() { make_velune_db(db); }
  void job(const std::string& below, const std::string& chart, const std::string& scores,
           std::int64_t mtime) {
    // Chart and score file share the path below their folders and differ only in extension; that
    // is how the program pairs them.
    dir.write("pelta/songs/" + below + ".ptc", chart);
    // The time is set after the write, since writing would move it again; it becomes the timestamp
    // of every row from this file.
    set_mtime(dir.write("pelta/score/" + below + ".pts", scores), mtime);
  }
  ProgramResult run() { return run_program({.input = answers(root, db)}); }
};

TEST(ImportRowsTest, EveryAcceptedLineBecomesOneRowWithItsChartHashAndTimestamp) {
  Pelta p;
  // Seven lines give five rows: the header and the capitalised Hard are skipped. The others probe
  // the parser: a plus sign before the largest unsigned 32-bit number, leading zeros, a sixth key
  // field, text after a second equals sign, a junk or empty third value, both line endings, and a
  // last line without one.
  p.job("pack/song/chart", "abc",
        "# header\r\n"
        "normal,normal,normal,on,on,on=500,3,0,80\r\n"
        "hard,normal,normal,on,on,on,x=+4294967295,1,junk,75.5=ignored\r\n"
        "Hard,normal,normal,on,on,on=1,1,1,1\r\n"
        "hard,normal,normal,on,on,on=007,0,,-0\r\n"
        "hard,normal,normal,on,on,on=7,2,0,NaN\n"
        "normal,normal,normal,on,on,on=7,2,0,inf",
        1700000000);
  ProgramResult r = p.run();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string ts = "|1700000000|";
  std::string tail = ts + kSha1Abc;
  // Rows keep the order of the lines. In the first, gauge 80 becomes 0.8, and the second value 3
  // gives 0 in the fourth column, where 0 and 1 give 1. The sixth column is 1 for hard and 0 for
  // normal. SQLite stores NaN as NULL but keeps infinity.
  EXPECT_EQ(score_rows(p.db),
            (std::vector<std::string>{
                "500|0|0|0|0.8|0|''" + tail,
                "4294967295|0|0|1|0.755|1|''" + tail,
                "7|0|0|1|0.0|1|''" + tail,  // SQLite keeps a whole REAL as the integer 0
                "7|0|0|0|NULL|1|''" + tail,
                "7|0|0|0|Inf|0|''" + tail,
            }));
  // Confirms that replay holds empty text in each of the five rows; a NULL would give null here
  // and an empty blob would give blob.
  EXPECT_EQ(query_text(p.db, "SELECT group_concat(typeof(replay)) FROM Scores"),
            "text,text,text,text,text");
}

TEST(ImportRowsTest, JobsAreImportedInWalkOrderAndAnEmptyChartIsHashedToo) {
  Pelta p;
  p.job("a/b/one", "abc", "normal,normal,normal,on,on,on=1,0,0,100\n", 10);
  p.job("a/b/two", "", "normal,normal,normal,on,on,on=2,0,0,100\n", 20);
  ProgramResult r = p.run();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> expected;
  // The order of a directory listing is unspecified, so the expected rows are built from a listing
  // of the same folder instead of a fixed order. For one.pts this gives score 1, gauge 100 as 1.0,
  // timestamp 10 and the hash of abc.
  for (const fs::directory_entry& e : fs::directory_iterator(p.root + "/score/a/b")) {
    bool one = e.path().filename() == "one.pts";
    expected.push_back(std::string(one ? "1" : "2") + "|0|0|1|1.0|0|''|" + (one ? "10|" : "20|") +
                       (one ? kSha1Abc : kSha1Empty));
  }
  EXPECT_EQ(score_rows(p.db), expected);
}

struct BrokenLine {
  const char* what;
  const char* line;
  const char* message;  // a regular expression
  const char* file;
};

TEST(ImportRowsTest, AMalformedLineEndsTheRunAndKeepsTheRowsBeforeIt) {
  // Faults in the values are reported from score_row.cpp, a missing equals sign and bad UTF-8 from
  // import_run.cpp. The values 5,0,0 have length 3, so reading the gauge at index 3 fails. In the
  // last case c3 opens a two-byte sequence that 28 cannot continue; the line is decoded before its
  // # could have it skipped.
  const BrokenLine cases[] = {
      {"score not a number", "normal,normal,normal,on,on,on=x5,0,0,80",
       "unwrapped a result holding an error: .*InvalidDigit.*", "src/score_row.cpp"},
      {"too few value fields", "normal,normal,normal,on,on,on=5,0,0",
       "index out of bounds: the len is 3 but the index is 3", "src/score_row.cpp"},
      {"gauge with a percent sign", "normal,normal,normal,on,on,on=5,0,0,80%",
       "unwrapped a result holding an error: .*Invalid.*", "src/score_row.cpp"},
      {"no equals sign", "normal,normal,normal,on,on,on", "unwrapped an absent value",
       "src/import_run.cpp"},
      {"not UTF-8, in a skipped line", "# \xc3\x28",
       "unwrapped a result holding an error: InvalidData: stream did not contain valid UTF-8",
       "src/import_run.cpp"},
  };
  for (const BrokenLine& c : cases) {
    SCOPED_TRACE(c.what);
    Pelta p;
    p.job("p/s/first", "abc", "normal,normal,normal,on,on,on=1,0,0,10\n", 5);
    // The broken line sits between two good ones: score 2 must arrive and score 3 must not.
    p.job("p/s2/second", "abc",
          std::string("normal,normal,normal,on,on,on=2,0,0,10\n") + c.line +
              "\nnormal,normal,normal,on,on,on=3,0,0,10\n",
          5);
    ProgramResult r = p.run();
    EXPECT_EQ(r.exit_status, 101);
    // Line and column are left open, so edits to the program's sources don't break the test;
    // message and file go in as patterns, unescaped.
    std::regex first(std::string("thread 'main' panicked at '") + c.message + "', " + c.file +
                     ":[0-9]+:[0-9]+");
    EXPECT_TRUE(std::regex_match(r.first_err_line(), first)) << r.err;
    // Nothing follows on stdout: no Done, no list, no prompt.
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    // The jobs run in listing order: the rows are those of the lines read before the bad one.
    std::vector<std::string> rows = score_rows(p.db);
    bool first_job_ran = std::find(rows.begin(), rows.end(),
                                   std::string("1|0|0|1|0.1|0|''|5|") + kSha1Abc) != rows.end();
    // If p/s is listed before p/s2, its row is there too and two are expected; otherwise the run
    // ended before that job and only score 2 is there.
    std::size_t expected = 1 + (first_job_ran ? 1 : 0);
    EXPECT_EQ(rows.size(), expected);
    EXPECT_EQ(rows.back(), std::string("2|0|0|1|0.1|0|''|5|") + kSha1Abc);
  }
}

TEST(ImportRowsTest, DatabaseFailuresNameTheSqliteError) {
  struct Case {
    const char* what;
    // Prepares whatever lies at the database path before the run; the last case leaves it empty on
    // purpose.
    std::function<void(const std::string& db)> make;
    const char* message;
  };
  const Case cases[] = {
      {"no Scores table", [](const std::string& db) { exec_sql(db, "CREATE TABLE t(x)"); },
       ".*SQLITE_ERROR.*no such table: Scores.*"},
      {"not a database", [](const std::string& db) { write_file(db, std::string(4096, 'x')); },
       ".*SQLITE_NOTADB.*26.*file is not a database.*"},
      {"folder of the database missing", [](const std::string&) {},
       ".*SQLITE_CANTOPEN.*unable to open database file: .*/missing/velune.db.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("pelta/songs/p/s/c.ptc", "abc");
    dir.write("pelta/score/p/s/c.pts", "normal,normal,normal,on,on,on=1,0,0,10\n");
    // The path depends on the wording of the description: only a case that starts with "folder"
    // gets the missing folder, so renaming that case changes what it tests.
    std::string db =
        dir.str() + (std::string(c.what).starts_with("folder") ? "/missing" : "") + "/velune.db";
    c.make(db);
    ProgramResult r = run_program({.input = answers(dir.str() + "/pelta", db)});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_TRUE(std::regex_match(r.first_err_line(),
                                 std::regex(std::string("thread 'main' panicked at '") + c.message +
                                            "', src/import_run.cpp:[0-9]+:[0-9]+")))
        << r.err;
  }
}

TEST(ImportRowsTest, ARunWithoutAcceptedLinesNeverTouchesTheDatabase) {
  TempDir dir;
  dir.write("pelta/songs/p/s/c.ptc", "abc");
  dir.write("pelta/score/p/s/c.pts", "Hard,normal,normal,on,on,on=1,0,0,10\n");
  // These bytes are no SQLite database, and the test above shows that importing a row into such a
  // file fails with SQLITE_NOTADB. Status 0 therefore means that no row was attempted.
  std::string db = dir.write("not-a-database.db", std::string(4096, 'x'));
  ProgramResult r = run_program({.input = answers(dir.str() + "/pelta", db)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(db), std::string(4096, 'x'));
}

TEST(ImportRowsTest, ProgressGoesIntoAFileAsDrawnAtWidthEighty) {
  Pelta p;
  for (int i = 0; i < 4; ++i)
    p.job("p/s" + std::to_string(i) + "/c", "abc", "normal,normal,normal,on,on,on=1,0,0,10\n", 1);
  // A score file without a chart still counts as a job: four imported ones and this one make the
  // five progress lines.
  p.dir.write("pelta/score/p/gone/c.pts", "");
  std::string out_file = p.dir.str() + "/stdout.txt";
  ProgramResult r = run_program({.input = answers(p.root, p.db),
                                 .stdout_mode = ProgramRun::Stdout::File,
                                 .stdout_path = out_file});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Transcript t = split_transcript(read_file(out_file));
  EXPECT_EQ(t.before, "select your pelta root\nselect your new db\n");
  ASSERT_EQ(t.progress.size(), 5u);
  // Progress counts from 1, so index 0 must read as job 1 of 5.
  for (std::size_t i = 0; i < t.progress.size(); ++i)
    EXPECT_TRUE(is_progress_line(t.progress[i], i + 1, 5, 80)) << t.progress[i];
  EXPECT_EQ(t.after, closing_texts({system_error_text("No such file or directory (os error 2)",
                                                      kWindowsPathNotFound) +
                                    " " + p.root + native("/songs/p/gone/c.ptc")}));
}

}  // namespace
}  // namespace pelta::test

namespace pelta::test {
namespace {

TEST(ImportRowsTest, AScorePathThatNamesAFolderEndsTheRunAtItsOpen) {
  TempDir dir;
  dir.write("pelta/songs/p/s/x.ptc", "abc");
  // A folder with the name of a score file is still taken as a job, and its chart exists, so the
  // run gets as far as opening it.
  dir.mkdir("pelta/score/p/s/x.pts");
  std::string db = dir.str() + "/velune.db";
  ProgramResult r = run_program({.input = answers(dir.str() + "/pelta", db)});
  EXPECT_EQ(r.exit_status, 101);
  const std::string error =
      system_error_diagnostic("IsADirectory: Is a directory (os error 21)", kWindowsAccessDenied);
  // The error text is matched literally, so each special character gets a backslash first: (os
  // error 21) becomes \(os error 21\). Unescaped, the parentheses would form a group and not match
  // themselves.
  EXPECT_TRUE(std::regex_match(
      r.first_err_line(),
      std::regex("thread 'main' panicked at 'unwrapped a result holding an error: " +
                 std::regex_replace(error, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 "', src/import_run.cpp:[0-9]+:[0-9]+")))
      << r.err;
}

}  // namespace
}  // namespace pelta::test
