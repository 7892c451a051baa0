// Importing again: --skip-existing leaves out the scores already in Scores, --atomic makes an
// import all or nothing, --backup keeps a checked copy of the database as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "discovery.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

// The atomic test puts this at the end of a regular expression matched against all of stderr, so
// it must stay the last line printed, with its newline.
constexpr const char* kRolledBack =
    "The import was rolled back: nothing was written to the database.\n";

// Each instance has its own temporary folder, so cases never see each other's rows. dir must stay
// declared first: the initialisers of root and db call dir.str().
struct Library {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Library() { make_velune_db(db); }
  // below is the path without an extension, shared by the chart and its score file so that the two
  // are paired. The score file's path is returned for tests that rewrite it later.
  std::string job(const std::string& below, const std::string& chart, const std::string& scores,
                  std::int64_t mtime = 1700000000) {
    dir.write("pelta/songs/" + below + ".ptc", chart);
    const std::string path = dir.write("pelta/score/" + below + ".pts", scores);
    // Set after the write, which would otherwise leave the current time on the file; the import
    // stores this time as the row's timestamp, so a fixed one keeps rows predictable.
    set_modification_time(path, mtime, 0);
    return path;
  }
  ProgramResult run(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program({.args = args});
  }
  // Every table, row and schema object, as text.
  std::string dump() const {
    // Compares content rather than file bytes: equal dumps mean the same schema text and the same
    // score rows in the same order.
    return query_text(db, "SELECT group_concat(sql, ';') FROM sqlite_schema") + "\n" + [&] {
      std::string rows;
      for (const std::string& row : score_rows(db)) rows += row + "\n";
      return rows;
    }();
  }
};

// values are score, miss, one more count and the gauge in percent: "500,1,0,80" is stored as score
// 500, crit 0, near 0, miss 1, gauge 0.8. hard changes only the first field, which is enough to
// make it a different score.
std::string line(const std::string& values, bool hard = false) {
  return std::string(hard ? "hard" : "normal") + ",normal,normal,on,on,on=" + values + "\n";
}

TEST(RepeatImportTest, RunningAgainInsertsOnlyNewScoresAndKeepsIdenticalPlays) {
  Library l;
  // The same play twice in one file, and the same values in another chart's file.
  const std::string twice = l.job("p/a/normal", "chart a", line("500,1,0,80") + line("500,1,0,80"));
  // Differs from the play in the first file by chart and by mode, so it must not be taken for a
  // copy: two rows from each file make the four expected below.
  l.job("p/b/hard", "chart b", line("500,1,0,80", true) + line("600,3,0,90"));
  ProgramResult first = l.run({"--skip-existing"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::vector<std::string> once = score_rows(l.db);
  EXPECT_EQ(once.size(), 4u);

  ProgramResult second = l.run({"--skip-existing", "--summary"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  // Compares whole rows, not their number, so a row swapped for another would fail too.
  EXPECT_EQ(score_rows(l.db), once);
  EXPECT_NE(second.out.find("  Rows inserted:                   0\n"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("  Rows skipped (already present):  4\n"), std::string::npos);

  // More play: the file is written again with a new time; only the new lines go in, also a
  // third play with the very same values.
  write_file(twice,
             line("500,1,0,80") + line("500,1,0,80") + line("700,0,0,95") + line("500,1,0,80"));
  // The rows already stored keep the old time, yet their lines must still be recognised: the
  // timestamp takes no part in the match.
  set_modification_time(twice, 1700000500, 0);
  ProgramResult third = l.run({"--skip-existing", "--atomic"});
  ASSERT_EQ(third.exit_status, 0) << third.err;
  std::vector<std::string> rows = score_rows(l.db);
  // Each stored row accounts for one equal line. The file has 500 three times and the database
  // twice, so one 500 and the 700 are new: 4 + 2 = 6.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 4), once);
  // New rows follow the order of the file: the first two 500 lines use up the stored copies, so
  // 700 goes in before the last 500.
  EXPECT_TRUE(rows[4].starts_with("700|0|0|1|0.95|0|''|1700000500|")) << rows[4];
  EXPECT_TRUE(rows[5].starts_with("500|0|0|1|0.8|0|''|1700000500|")) << rows[5];
}

// Stored values that equal an imported row as SQLite compares them, and ones that do not.
TEST(RepeatImportTest, StoredValuesAreMatchedAsSqliteComparesThem) {
  struct Case {
    const char* what;
    std::string line;    // the score line
    // Seven values, up to replay; the loop adds the timestamp and chart hash. As SQL, 9e999
    // overflows to infinity, and 0.5000000000000001 is the next double above 0.5.
    std::string stored;  // the values stored before: score, crit, near, miss, gauge, ...
    bool skipped;
  };
  // Gauge in the line is a percentage: 100 is 1.0.
  const std::vector<Case> cases = {
      {"a NaN gauge and a stored NULL", line("1,0,0,NaN"), "1,0,0,1,NULL,0,''", true},
      {"an infinite gauge", line("1,0,0,inf"), "1,0,0,1,9e999,0,''", true},
      {"a negative infinite gauge and a positive one", line("1,0,0,-inf"), "1,0,0,1,9e999,0,''",
       false},
      {"-0 and a stored 0.0", line("1,0,0,-0"), "1,0,0,1,0.0,0,''", true},
      {"0 and a stored -0.0", line("1,0,0,0"), "1,0,0,1,-0.0,0,''", true},
      {"a whole gauge and a stored integer", line("1,0,0,100"), "1,0,0,1,1,0,''", true},
      {"a score and a stored real", line("7,0,0,50"), "7.0,0,0,1,0.5,0,''", true},
      {"a gauge that differs in the last bit", line("1,0,0,50"), "1,0,0,1,0.5000000000000001,0,''",
       false},
      {"a stored NULL replay", line("1,0,0,50"), "1,0,0,1,0.5,0,NULL", false},
      {"a stored empty blob replay", line("1,0,0,50"), "1,0,0,1,0.5,0,x''", false},
      {"a different miss", line("1,5,0,50"), "1,0,0,1,0.5,0,''", false},
      {"another game mode", line("1,0,0,50", true), "1,0,0,1,0.5,0,''", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l;
    l.job("p/s/normal", "abc", c.line);
    // Must be the hash the program computes for the chart text "abc" above. If that text changes
    // without it, no stored row matches and the cases expecting a skip fail.
    const std::string hash = "'a9993e364706816aba3e25717850c26c9cd0d89d'";
    // The stored timestamp is 5 while the score file's is 1700000000, so a skip here also shows
    // that time is ignored.
    exec_sql(l.db,
             "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) "
             "VALUES(" +
                 c.stored + ",5," + hash + ")");
    ProgramResult r = l.run({"--skip-existing"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(score_rows(l.db).size(), c.skipped ? 1u : 2u);
  }
}

TEST(RepeatImportTest, SkipExistingWithoutScoresEndsAsTheFirstInsertWouldBeforeWriting) {
  Library l;
  // The constructor made a database with Scores; removing it lets the next statement create one
  // that lacks the table.
  fs::remove(l.db);
  exec_sql(l.db, "CREATE TABLE Other(x)");
  l.job("p/s/normal", "abc", line("1,0,0,50"));
  // Reads the raw bytes because dump() needs the Scores table, and because this run must not touch
  // the file at all.
  const std::string before = read_file(l.db);
  ProgramResult r = l.run({"--skip-existing"});
  EXPECT_EQ(r.exit_status, 101);
  // The expected text stops before the source line number, so edits to that source file don't
  // break the test.
  EXPECT_TRUE(r.first_err_line().starts_with(
      "thread 'main' panicked at 'unwrapped a result holding an error: SqliteError: "
      "SQLITE_ERROR (code 1): no such table: Scores', src/import_run.cpp:"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(l.db), before);
}

TEST(RepeatImportTest, ADryRunSaysHowManyRowsItWouldInsertAndSkip) {
  Library l;
  l.job("p/a/normal", "chart a", line("1,0,0,50") + line("2,0,0,50"));
  ASSERT_EQ(l.run({}).exit_status, 0);
  l.job("p/b/normal", "chart b", line("3,0,0,50"));
  const std::string before = l.dump();
  ProgramResult r = l.run({"--dry-run", "--skip-existing"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("  Rows to insert:                  1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Rows to skip (already present):  2\n"), std::string::npos) << r.out;
  EXPECT_EQ(l.dump(), before);
}

TEST(RepeatImportTest, AFailingAtomicImportLeavesTheDatabaseAsItWas) {
  Library l;
  exec_sql(l.db, "INSERT INTO Scores(score, chart_hash) VALUES(42, 'kept')");
  for (int i = 0; i < 6; ++i)
    l.job("p/s" + std::to_string(i) + "/normal", "chart " + std::to_string(i), line("1,0,0,50"));
  // Holds just the one inserted row, so any imported row left behind changes the dump.
  const std::string before = l.dump();
  // A malformed line in the last file the walk reaches: every other row is in by then.
  const std::vector<ImportJob> jobs = discover_jobs(l.root).jobs;
  // The first line is valid and the second has x for its score, so the failure also comes partway
  // through a file.
  write_file(jobs.back().score_path, line("1,0,0,50") + line("x,0,0,50"));

  ProgramResult r = l.run({"--atomic"});
  EXPECT_EQ(r.exit_status, 101);
  // regex_match must cover all of stderr, and a dot does not match a newline: one panic line, one
  // note line, then the rollback line and nothing more.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("thread 'main' panicked at '.*', src/.*\n"
                                                 "note: .*\n" +
                                                 std::string(kRolledBack))))
      << r.err;
  EXPECT_EQ(l.dump(), before);
  EXPECT_EQ(query_text(l.db, "PRAGMA integrity_check"), "ok");
}

TEST(RepeatImportTest, ABackupHoldsTheDatabaseAsItWasBeforeTheImport) {
  Library l;
  exec_sql(l.db, "INSERT INTO Scores(score, chart_hash) VALUES(42, 'kept')");
  l.job("p/s/normal", "abc", line("1,0,0,50") + line("2,0,0,50"));
  const std::string before = l.dump();

  const std::string named = l.dir.str() + "/before import.db";
  ProgramResult r = l.run({"--backup=" + named});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backed up the database to " + named + "\n")) << r.out;
  EXPECT_EQ(score_rows(l.db).size(), 3u);
  // Serves only as a place to open the backup: its own database is overwritten with the backup's
  // bytes so that dump() can read them.
  Library copy;
  write_file(copy.db, read_file(named));
  EXPECT_EQ(copy.dump(), before);

  // By default beside the database, named by the time; a name that exists is never replaced.
  r = l.run({"--backup", "--atomic"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^Backed up the database to (.*)\n")))
      << r.out;
  const std::string dated = m[1];
  EXPECT_TRUE(std::regex_match(fs::path(dated).filename().string(),
                               std::regex(R"(velune\.backup-\d{8}T\d{6}Z\.db)")))
      << dated;
  EXPECT_EQ(fs::path(dated).parent_path(), fs::path(l.db).parent_path());
  // Without --skip-existing the same two lines go in again: 3 + 2 = 5.
  EXPECT_EQ(score_rows(l.db).size(), 5u);

  write_file(named, "not to be touched");
  // Taken afresh, since the database has gained rows since before was read.
  const std::string now = l.dump();
  r = l.run({"--backup=" + named, "--atomic"});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_NE(r.first_err_line().find("BackupError: cannot create the backup " + named),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(named), "not to be touched");
  EXPECT_EQ(l.dump(), now);
}

}  // namespace
}  // namespace pelta::test
