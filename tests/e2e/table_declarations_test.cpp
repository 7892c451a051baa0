// However Velune's Scores table is declared, a score already stored is the same score: column
// types change how SQLite stores a value (a score column of type TEXT holds the score as text),
// not which rows are equal; a column may take the name of the row id; a trigger may keep a row
// that is deleted. --skip-existing and the repair compare as the table does, name rows by an id
// the table leaves readable, and say what SQLite really did.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

// A full combo, a play with a miss and a gauge of many digits, and one whose gauge is no number
// (stored as NULL), in two score files.
constexpr const char* kFirstFile =
    "normal,normal,normal,on,on,on=10000000,0,0,100\n"
    "normal,normal,normal,on,on,on=9000000,1,0,12.3456789012345678\n";
constexpr const char* kSecondFile = "normal,normal,normal,on,on,on=8000000,1,0,NaN\n";

struct Library {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  explicit Library(const std::string& schema) {
    exec_sql(db, schema);
    dir.write("pelta/songs/p/a/normal.ptc", "chart a");
    dir.write("pelta/songs/p/b/normal.ptc", "chart b");
    set_modification_time(dir.write("pelta/score/p/a/normal.pts", kFirstFile), 1700000000, 0);
    set_modification_time(dir.write("pelta/score/p/b/normal.pts", kSecondFile), 1700000000, 0);
  }
  ProgramResult run(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program({.args = args});
  }
  void import() const {
    const ProgramResult r = run({});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  // Every row as SQLite's quote() shows it, in the order of the row ids (named oid here, which no
  // schema of these tests shadows).
  std::vector<std::string> rows(const std::string& by = "oid") const {
    std::vector<std::string> all;
    const std::string count = query_text(db, "SELECT count(*) FROM Scores");
    for (int i = 0; i < std::stoi(count); ++i)
      all.push_back(query_text(
          db,
          "SELECT quote(score)||'|'||quote(crit)||'|'||quote(near)||'|'||quote(miss)||'|'||"
          "quote(gauge)||'|'||quote(gameflags)||'|'||quote(replay)||'|'||quote(timestamp)||'|'"
          "||quote(chart_hash) FROM Scores ORDER BY " +
              by + " LIMIT 1 OFFSET " + std::to_string(i)));
    return all;
  }
};

std::string schema_with(const std::string& columns) {
  return "CREATE TABLE Scores(" + columns + ")";
}

const std::vector<std::string> kReturning = {"--skip-existing", "--remove-duplicates", "--backup"};

TEST(TableDeclarationsTest, ColumnTypesNeverMakeAStoredScoreNew) {
  const std::vector<std::pair<const char*, std::string>> schemas = {
      {"score TEXT",
       schema_with("score TEXT, crit INTEGER, near INTEGER, miss INTEGER, gauge REAL, "
                   "gameflags INTEGER, replay TEXT, timestamp INTEGER, chart_hash TEXT")},
      {"miss TEXT, crit VARCHAR(8)",
       schema_with("score INTEGER, crit VARCHAR(8), near INTEGER, miss TEXT, gauge REAL, "
                   "gameflags INTEGER, replay TEXT, timestamp INTEGER, chart_hash TEXT")},
      {"gauge TEXT",
       schema_with("score INTEGER, crit INTEGER, near INTEGER, miss INTEGER, gauge TEXT, "
                   "gameflags INTEGER, replay TEXT, timestamp INTEGER, chart_hash TEXT")},
      {"timestamp CLOB",
       schema_with("score INTEGER, crit INTEGER, near INTEGER, miss INTEGER, gauge REAL, "
                   "gameflags INTEGER, replay TEXT, timestamp CLOB, chart_hash TEXT")},
      {"every column text",
       schema_with("score TEXT, crit TEXT, near TEXT, miss TEXT, gauge TEXT, gameflags TEXT, "
                   "replay TEXT, timestamp TEXT, chart_hash TEXT")},
      {"no declared types",
       schema_with("score, crit, near, miss, gauge, gameflags, replay, timestamp, chart_hash")},
      {"real and numeric",
       schema_with("score REAL, crit NUMERIC, near DECIMAL(3), miss BOOLEAN, gauge NUMERIC, "
                   "gameflags REAL, replay NUMERIC, timestamp DATETIME, chart_hash NUMERIC")},
  };
  for (const auto& [what, schema] : schemas) {
    SCOPED_TRACE(what);
    Library l(schema);
    ASSERT_NO_FATAL_FAILURE(l.import());
    const std::vector<std::string> once = l.rows();
    ASSERT_EQ(once.size(), 3u);

    // Nothing new to import: nothing goes in, nothing goes out.
    ProgramResult r = l.run({"--skip-existing", "--summary"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\n  Rows skipped \\(already present\\): +3\n")))
        << r.out;
    r = l.run(kReturning);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nRemoved 0 duplicate rows.\n"), std::string::npos) << r.out;
    EXPECT_EQ(l.rows(), once);

    // Imported twice: the second copy of every row goes.
    ASSERT_NO_FATAL_FAILURE(l.import());
    ASSERT_EQ(l.rows().size(), 6u);
    r = l.run(kReturning);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nRemoved 3 duplicate rows.\n"), std::string::npos) << r.out;
    EXPECT_EQ(l.rows(), once);
  }
}

// Velune's own row stays wherever the repair removes copies around it.
constexpr const char* kVelunesOwn =
    "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) "
    "VALUES(5,0,0,0,0.5,0,'replay',5,'velune')";

TEST(TableDeclarationsTest, RowsAreNamedByAnIdTheTableLeavesReadableOrNotRemovedAtAll) {
  const std::string nine =
      "score INTEGER, crit INTEGER, near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER, "
      "replay TEXT, timestamp INTEGER, chart_hash TEXT";
  struct Case {
    const char* what;
    std::string schema;
    const char* order_by;  // how the test reads the rows in row id order
    std::string refusal;   // empty: the copies go
  };
  const std::vector<Case> cases = {
      {"a column named rowid", schema_with("rowid TEXT DEFAULT 'same', " + nine), "oid", ""},
      {"columns named rowid and oid",
       schema_with("rowid TEXT DEFAULT 'same', OID INTEGER DEFAULT 1, " + nine), "_rowid_", ""},
      {"columns named rowid, oid and _rowid_",
       schema_with("rowid TEXT DEFAULT 'same', oid INTEGER DEFAULT 1, _rowid_ INTEGER DEFAULT 2, " +
                   nine),
       "chart_hash, timestamp",
       "the duplicate rows cannot be removed: Scores has columns named rowid, oid and _rowid_, "
       "which hide the ids of its rows"},
      {"a table without row ids",
       schema_with("id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), " + nine) +
           " WITHOUT ROWID",
       "chart_hash, timestamp",
       "the duplicate rows cannot be removed: Scores is a table without row ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l(c.schema);
    ASSERT_NO_FATAL_FAILURE(l.import());
    exec_sql(l.db, kVelunesOwn);
    const std::vector<std::string> once = l.rows(c.order_by);
    ASSERT_NO_FATAL_FAILURE(l.import());
    const std::vector<std::string> twice = l.rows(c.order_by);
    const std::string backup = l.dir.str() + "/backup.db";
    ProgramResult r = l.run({"--skip-existing", "--remove-duplicates", "--backup=" + backup});
    if (c.refusal.empty()) {
      ASSERT_EQ(r.exit_status, 0) << r.err;
      EXPECT_NE(r.out.find("\nRemoved 3 duplicate rows.\n"), std::string::npos) << r.out;
      EXPECT_EQ(l.rows(c.order_by), once);
      continue;
    }
    // Refused before anything is made: no backup, no row changed; the dry run lists it.
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_NE(r.first_err_line().find(c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(l.rows(c.order_by), twice);
    r = l.run({"--skip-existing", "--remove-duplicates", "--dry-run"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find(l.db + ": " + c.refusal + "\n"), std::string::npos) << r.out;
    // Without the repair the table is imported as ever.
    r = l.run({"--skip-existing"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(l.rows(c.order_by), twice);
  }
}

TEST(TableDeclarationsTest, RowsATriggerKeepsAreNotCountedAsRemoved) {
  Library l(kScoresSchema);
  ASSERT_NO_FATAL_FAILURE(l.import());
  ASSERT_NO_FATAL_FAILURE(l.import());
  exec_sql(l.db,
           "CREATE TRIGGER keep BEFORE DELETE ON Scores WHEN old.score<>9000000 "
           "BEGIN SELECT RAISE(IGNORE); END");
  const std::vector<std::string> twice = l.rows();
  const std::string report = l.dir.str() + "/report.csv";
  ProgramResult r = l.run({"--remove-duplicates", "--backup", "--summary", "--report", report});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nRemoved 1 duplicate row.\n2 duplicate rows stayed: the database did "
                       "not delete them (a trigger on Scores may keep them).\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  Duplicate rows removed: +1\n"))) << r.out;
  std::vector<std::string> expected = twice;
  expected.erase(
      std::ranges::find_if(expected.begin() + 3, expected.end(),
                           [](const std::string& row) { return row.starts_with("9000000|"); }));
  EXPECT_EQ(l.rows(), expected);
  // The report counts the row that went, on the file that holds it.
  EXPECT_TRUE(
      std::regex_search(read_file(report), std::regex("p.a.normal\\.pts,[^\r]*,1,0,imported,\r\n")))
      << read_file(report);
  EXPECT_TRUE(
      std::regex_search(read_file(report), std::regex("p.b.normal\\.pts,[^\r]*,0,0,imported,\r\n")))
      << read_file(report);
}

}  // namespace
}  // namespace pelta::test
