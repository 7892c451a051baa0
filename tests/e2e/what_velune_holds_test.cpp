// What "Import again" (--skip-existing --remove-duplicates --backup) must do in a Velune database
// in real use: never remove a copy that holds Velune's data or that another row refers to, never
// end on a foreign key, compare as the table compares (collations too), take a time moved by a
// file system's 2-second steps for the file's time, count the plays behind a link as the
// library's, ask a person at the console about copies at earlier times, and refuse a view named
// Scores before anything is written. One test for each such case a player met.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullCombo = "normal,normal,normal,on,on,on=10000000,0,0,100\n";
constexpr const char* kOtherPlay = "normal,normal,normal,on,on,on=9000000,1,0,90\n";
constexpr const char* kNewPlay = "normal,normal,normal,on,on,on=8000000,1,0,80\n";
constexpr std::int64_t kPlayed = 1700000001;

struct Library {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  int backups = 0;
  explicit Library(const std::string& schema = kScoresSchema) { exec_sql(db, schema); }
  // A score file below score and its chart below songs (the chart's bytes: its last three
  // components, so that one chart in two packs has two hashes unless told otherwise).
  std::string score(const std::string& below, const std::string& lines, std::int64_t time = kPlayed,
                    const std::string& chart = "") {
    const std::size_t kept = below.rfind('/', below.rfind('/', below.rfind('/') - 1) - 1);
    const std::string last_three = kept == std::string::npos ? below : below.substr(kept + 1);
    dir.write("pelta/songs/" + last_three + ".ptc", chart.empty() ? last_three : chart);
    const std::string path = dir.write("pelta/score/" + below + ".pts", lines);
    set_modification_time(path, time, 0);
    return path;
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
  std::string next_backup() { return dir.str() + "/backup" + std::to_string(++backups) + ".db"; }
  ProgramResult returning(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--skip-existing", "--remove-duplicates",
                                     "--backup=" + next_backup()};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  // The first column of every row of a query, one text each.
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> values;
    std::istringstream in(query_text(db, "SELECT group_concat(v, char(10)) FROM (" + sql + ")"));
    for (std::string value; std::getline(in, value);) values.push_back(value);
    return values;
  }
  std::vector<std::string> ids() const { return column("SELECT id AS v FROM Scores ORDER BY id"); }
};

std::vector<std::string> texts(std::initializer_list<const char*> values) {
  return std::vector<std::string>(values.begin(), values.end());
}

// The closing lines after the (empty) list of charts not opened.
std::string closing(const ProgramResult& r) {
  const std::string header = "The importer was unable to open the following charts:\n";
  const std::size_t at = r.out.find(header);
  return at == std::string::npos ? "(no closing texts) " + r.out : r.out.substr(at + header.size());
}

// A comment that Velune keeps on one of two copies: the bare copy goes and the commented one
// stays. Defaults a bare insert leaves (a constant, CURRENT_TIMESTAMP) are no data of Velune's.
TEST(WhatVeluneHoldsTest, ARowWithVelunesOwnDataIsNeverRemovedAndTheBareCopyGoesInstead) {
  Library l(
      "CREATE TABLE Scores(id INTEGER PRIMARY KEY, score INTEGER, crit INTEGER, near INTEGER, "
      "miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER, "
      "chart_hash TEXT, comment TEXT, stars INTEGER DEFAULT 0, tag TEXT DEFAULT 'new', "
      "added TEXT DEFAULT CURRENT_TIMESTAMP, seen REAL DEFAULT (julianday('now')))");
  l.score("p/s/c", std::string(kFullCombo) + kOtherPlay + kNewPlay);
  ASSERT_NO_FATAL_FAILURE(l.import());
  ASSERT_NO_FATAL_FAILURE(l.import());
  // Rows 1-3 and 4-6: the player comments the second full combo, rates both copies of the second
  // play, and the third play's copies differ only in what a bare insert left (the times of
  // their defaults differ between the imports too).
  exec_sql(l.db,
           "UPDATE Scores SET comment='my best run' WHERE id=4;"
           "UPDATE Scores SET stars=5 WHERE id IN (2,5);"
           "UPDATE Scores SET added='2001-01-01 00:00:00', seen=1.5 WHERE id=6");
  const ProgramResult r = l.returning();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(closing(r),
            "Removed 2 duplicate rows.\n"
            "Kept 1 copy in place: Velune keeps data of its own in it (in a column the import "
            "does not write).\n");
  EXPECT_EQ(l.ids(), texts({"2", "3", "4", "5"}));
  EXPECT_EQ(l.column("SELECT comment AS v FROM Scores WHERE id=4"), texts({"my best run"}));

  // Run again: nothing more goes, and the copy with Velune's data is said to stay, and counted.
  const ProgramResult again = l.returning({"--summary"});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(closing(again).starts_with(
      "Removed 0 duplicate rows.\nKept 1 copy in place: Velune keeps data of its own in it (in a "
      "column the import does not write).\n\nSummary:\n"))
      << again.out;
  EXPECT_TRUE(std::regex_search(again.out, std::regex("\n  Copies kept for Velune's data: +1\n")))
      << again.out;
  EXPECT_EQ(l.ids(), texts({"2", "3", "4", "5"}));
}

// A replay of the second copy, in a table of Velune's that refers to Scores and deletes its rows
// with them: the first copy goes instead, and the replay is untouched.
TEST(WhatVeluneHoldsTest, ARowAnotherTableRefersToIsNeverRemovedAndNothingOfThatTableChanges) {
  Library l;
  exec_sql(l.db,
           "CREATE TABLE Replays(score_id INTEGER REFERENCES Scores(id) ON DELETE CASCADE, "
           "data BLOB)");
  l.score("p/s/c", std::string(kFullCombo) + kOtherPlay);
  ASSERT_NO_FATAL_FAILURE(l.import());
  ASSERT_NO_FATAL_FAILURE(l.import());
  // The full combo's second copy has a replay; both copies of the other play have one.
  exec_sql(l.db, "INSERT INTO Replays VALUES(3, x'01'), (2, x'02'), (4, x'03')");
  const std::vector<std::string> replays =
      l.column("SELECT score_id||':'||hex(data) AS v FROM Replays ORDER BY rowid");
  const ProgramResult r = l.returning();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(closing(r),
            "Removed 1 duplicate row.\n"
            "Kept 1 copy in place: another row of the database refers to it (the tables that "
            "refer to Scores: Replays).\n");
  EXPECT_EQ(l.ids(), texts({"2", "3", "4"}));
  EXPECT_EQ(l.column("SELECT score_id||':'||hex(data) AS v FROM Replays ORDER BY rowid"), replays);
}

// A foreign key without ON DELETE CASCADE (or with any other action, or deferred) once ended every
// returning run on "FOREIGN KEY constraint failed": now the referenced copy stays, the other goes,
// and the run ends well, again and again.
TEST(WhatVeluneHoldsTest, AForeignKeyOfAnyKindNeverEndsTheReturningCommand) {
  for (const char* action :
       {"", " ON DELETE NO ACTION", " ON DELETE RESTRICT", " ON DELETE SET NULL",
        " ON DELETE SET DEFAULT", " DEFERRABLE INITIALLY DEFERRED"}) {
    SCOPED_TRACE(std::string("REFERENCES Scores(id)") + action);
    Library l;
    exec_sql(l.db, std::string("CREATE TABLE Ratings(id INTEGER REFERENCES Scores(id)") + action +
                       ", stars INTEGER)");
    l.score("p/s/c", kFullCombo);
    ASSERT_NO_FATAL_FAILURE(l.import());
    ASSERT_NO_FATAL_FAILURE(l.import());
    exec_sql(l.db, "INSERT INTO Ratings VALUES(2, 5)");
    for (int run = 0; run < 2; ++run) {
      const ProgramResult r = l.returning();
      ASSERT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(closing(r),
                run == 0 ? "Removed 1 duplicate row.\n" : "Removed 0 duplicate rows.\n");
      EXPECT_EQ(l.ids(), texts({"2"}));
      EXPECT_EQ(l.column("SELECT id||':'||stars AS v FROM Ratings"), texts({"2:5"}));
    }
    // Both copies referenced: neither goes, and the run says why.
    ASSERT_NO_FATAL_FAILURE(l.import());
    exec_sql(l.db, "INSERT INTO Ratings VALUES(3, 4)");
    const ProgramResult r = l.returning();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(closing(r),
              "Removed 0 duplicate rows.\nKept 1 copy in place: another row of the database "
              "refers to it (the tables that refer to Scores: Ratings).\n");
    EXPECT_EQ(l.ids(), texts({"2", "3"}));
  }
}

// Each copy is deleted on its own and put back at once when deleting it changes any other row:
// here a trigger of Velune's that keeps a log of deleted scores.
TEST(WhatVeluneHoldsTest, ACopyWhoseDeletionWouldChangeOtherRowsIsPutBack) {
  Library l;
  exec_sql(l.db,
           "CREATE TABLE Deleted(id INTEGER);"
           "CREATE TRIGGER log AFTER DELETE ON Scores BEGIN INSERT INTO Deleted VALUES(old.id); "
           "END");
  l.score("p/s/c", kFullCombo);
  ASSERT_NO_FATAL_FAILURE(l.import());
  ASSERT_NO_FATAL_FAILURE(l.import());
  const ProgramResult dry = l.run({"--skip-existing", "--remove-duplicates", "--dry-run"});
  EXPECT_NE(dry.out.find("\nThe import would remove 1 duplicate row.\n"), std::string::npos)
      << dry.out;
  const ProgramResult r = l.returning();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(closing(r),
            "Removed 0 duplicate rows.\n1 duplicate row stayed: deleting it would have changed "
            "other rows of the database too (through a trigger on Scores or a foreign key that "
            "refers to it), so it was put back.\n");
  EXPECT_EQ(l.ids(), texts({"1", "2"}));
  EXPECT_EQ(query_text(l.db, "SELECT count(*) FROM Deleted"), "0");
}

// A collation is part of how the table compares: a chart hash in capitals in a NOCASE column, or
// values with spaces after them in an RTRIM one, are the scores already stored, for
// --skip-existing and the repair alike. BINARY tells them apart, as SQLite does.
TEST(WhatVeluneHoldsTest, StoredRowsAreComparedWithTheCollationsOfTheirColumns) {
  const auto schema = [](const std::string& score, const std::string& gauge,
                         const std::string& replay, const std::string& chart_hash) {
    return "CREATE TABLE Scores(id INTEGER PRIMARY KEY, score " + score +
           ", crit INTEGER, near INTEGER, miss INTEGER, gauge " + gauge +
           ", gameflags INTEGER, replay " + replay + ", timestamp INTEGER, chart_hash " +
           chart_hash + ")";
  };
  struct Case {
    const char* what;
    std::string schema;
    const char* change;  // what Velune made of the stored rows
    bool same;           // whether the table still finds them equal to the scores
  };
  const std::vector<Case> cases = {
      {"chart_hash NOCASE, stored in capitals",
       schema("INTEGER", "REAL", "TEXT", "TEXT COLLATE NOCASE"),
       "UPDATE Scores SET chart_hash=upper(chart_hash)", true},
      {"chart_hash RTRIM, spaces after it", schema("INTEGER", "REAL", "TEXT", "TEXT COLLATE RTRIM"),
       "UPDATE Scores SET chart_hash=chart_hash||'  '", true},
      {"score RTRIM", schema("TEXT COLLATE RTRIM", "REAL", "TEXT", "TEXT"),
       "UPDATE Scores SET score=score||' '", true},
      {"gauge RTRIM", schema("INTEGER", "TEXT COLLATE rtrim", "TEXT", "TEXT"),
       "UPDATE Scores SET gauge=gauge||'   '", true},
      {"replay RTRIM", schema("INTEGER", "REAL", "TEXT COLLATE RTRIM", "TEXT"),
       "UPDATE Scores SET replay='  '", true},
      {"gauge NOCASE, a real written with a capital E",
       schema("INTEGER", "TEXT COLLATE NOCASE", "TEXT", "TEXT"),
       "UPDATE Scores SET gauge=upper(gauge)", true},
      {"chart_hash BINARY, stored in capitals", schema("INTEGER", "REAL", "TEXT", "TEXT"),
       "UPDATE Scores SET chart_hash=upper(chart_hash)", false},
      {"score RTRIM, a space before it", schema("TEXT COLLATE RTRIM", "REAL", "TEXT", "TEXT"),
       "UPDATE Scores SET score=' '||score", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l(c.schema);
    // A gauge so large that SQLite writes it with an exponent.
    l.score("p/s/c", std::string(kFullCombo) + "normal,normal,normal,on,on,on=9000000,1,0,1e300\n");
    ASSERT_NO_FATAL_FAILURE(l.import());
    exec_sql(l.db, c.change);
    const std::vector<std::string> first = l.ids();
    ProgramResult r = l.run({"--skip-existing", "--summary"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string("\n  Rows inserted: +") + (c.same ? "0" : "2") + "\n")))
        << r.out;
    if (!c.same) continue;
    // Imported again without --skip-existing: the new copies go, Velune's changed rows stay.
    ASSERT_NO_FATAL_FAILURE(l.import());
    r = l.returning();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(closing(r), "Removed 2 duplicate rows.\n");
    EXPECT_EQ(l.ids(), first);
  }
}

// A collation of Velune's own, which this program cannot know, is named, and the skip and the
// repair are refused before anything is written; the plain import works as it always did.
TEST(WhatVeluneHoldsTest, AnUnknownCollationRefusesTheSkipAndTheRepairBeforeAnythingIsWritten) {
  Library l("CREATE TABLE Other(x)");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(l.db.c_str(), &db), SQLITE_OK);
    const auto by_bytes = [](void*, int n1, const void* a, int n2, const void* b) {
      const int common = std::memcmp(a, b, static_cast<std::size_t>(std::min(n1, n2)));
      return common != 0 ? common : n1 - n2;
    };
    ASSERT_EQ(sqlite3_create_collation(db, "VELUNE_ORDER", SQLITE_UTF8, nullptr, by_bytes),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Scores(id INTEGER PRIMARY KEY, score INTEGER, crit "
                           "INTEGER, near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER, "
                           "replay TEXT, timestamp INTEGER, chart_hash TEXT COLLATE VELUNE_ORDER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  l.score("p/s/c", kFullCombo);
  ASSERT_NO_FATAL_FAILURE(l.import());
  ASSERT_NO_FATAL_FAILURE(l.import());
  const std::string refusal =
      "the rows already in the database cannot be compared with the scores: the column "
      "chart_hash of Scores compares texts with the collation VELUNE_ORDER, which this program "
      "does not know";
  const std::string file = read_file(l.db);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--skip-existing", "--remove-duplicates", "--backup"},
        std::vector<std::string>{"--skip-existing", "--backup"},
        std::vector<std::string>{"--skip-existing", "--atomic"},
        std::vector<std::string>{"--skip-existing"}}) {
    SCOPED_TRACE(options.front() + " " + options.back());
    const ProgramResult r = l.run(options);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_NE(r.first_err_line().find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(l.db), file);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(l.dir.path()), fs::directory_iterator()), 2)
      << "a backup was made";
  const ProgramResult dry = l.run({"--skip-existing", "--remove-duplicates", "--dry-run"});
  EXPECT_EQ(dry.exit_status, 1);
  EXPECT_NE(dry.out.find(l.db + ": " + refusal + "\n"), std::string::npos) << dry.out;
}

// A library that went through a ZIP archive or a FAT disk has its times in 2-second steps: an
// import made twice is still repaired, with and without --remove-older-copies. A time three
// seconds or an hour away is another time: an earlier one is an older copy, a later one is named.
TEST(WhatVeluneHoldsTest, ATimeMovedByAFileSystemsTwoSecondStepsIsTheScoreFilesTime) {
  struct Case {
    std::int64_t moved;  // the score file's time, from the time the rows have
    bool older_too;
    const char* said;
  };
  const std::vector<Case> cases = {
      {-1, false, "Removed 2 duplicate rows.\n"},
      {-1, true, "Removed 2 duplicate rows.\n"},
      {-2, false, "Removed 2 duplicate rows.\n"},
      {+1, false, "Removed 2 duplicate rows.\n"},
      {+2, true, "Removed 2 duplicate rows.\n"},
      {+3, false,
       "Removed 0 duplicate rows.\nLeft 2 older copies in place: they may be another "
       "installation's plays; --remove-older-copies removes them.\n"},
      {+3600, true, "Removed 2 duplicate rows.\n"},
      {-3, false,
       "Removed 0 duplicate rows.\nLeft 2 later copies in place: they are later than every "
       "score file that holds their score, so they may be another installation's plays.\n"},
      {-3600, true,
       "Removed 0 duplicate rows.\nLeft 2 later copies in place: they are later than every "
       "score file that holds their score, so they may be another installation's plays.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("moved by " + std::to_string(c.moved) + (c.older_too ? " s, older too" : " s"));
    Library l;
    const std::string file = l.score("p/s/c", std::string(kFullCombo) + kOtherPlay);
    ASSERT_NO_FATAL_FAILURE(l.import());
    const std::vector<std::string> first = l.ids();
    ASSERT_NO_FATAL_FAILURE(l.import());
    const std::vector<std::string> twice = l.ids();
    set_modification_time(file, kPlayed + c.moved, 0);
    std::vector<std::string> more;
    if (c.older_too) more.emplace_back("--remove-older-copies");
    const ProgramResult r = l.returning(more);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(closing(r), c.said);
    EXPECT_EQ(l.ids(), std::string(c.said).starts_with("Removed 2") ? first : twice);
  }
}

// Two players' folders copied with the library (every file with the time of the copy), sharing a
// full combo; then player 2's folder moved behind a link, or one of two packs that hold the
// chart deleted. Nothing behind the link is imported, but player 2's play is the library's: it
// stays, and the dry run says the same.
TEST(WhatVeluneHoldsTest, ThePlaysBehindALinkBelowTheScoreFolderAreTheLibrarys) {
  for (const bool pack_deleted : {false, true}) {
    SCOPED_TRACE(pack_deleted ? "and a pack's chart deleted" : "a folder behind a link");
    Library l;
    constexpr std::int64_t kCopied = 1710000000;
    l.score("player1/p/s/c", kFullCombo, kCopied, "the chart");
    l.score("player2/p/s/c", kFullCombo, kCopied, "the chart");
    if (pack_deleted) {
      l.score("player1/q/s/c", kFullCombo, kCopied, "the chart");
      l.score("player2/q/s/c", std::string(kFullCombo) + kOtherPlay, kCopied, "the chart");
    }
    ASSERT_NO_FATAL_FAILURE(l.import());
    fs::rename(l.dir.path() / "pelta/score/player2", l.dir.path() / "elsewhere");
    if (!make_symlink(l.dir.path() / "elsewhere", l.dir.path() / "pelta/score/player2"))
      GTEST_SKIP() << "no link can be made here";
    if (pack_deleted) fs::remove(l.dir.path() / "pelta/songs/q/s/c.ptc");
    const std::vector<std::string> rows = score_rows(l.db);
    const std::string named =
        "The importer did not follow the following links below the score "
        "folder:\nnot followed: it is a link " +
        l.root + native("/score/player2") + "\n";
    const ProgramResult dry = l.run({"--skip-existing", "--remove-duplicates", "--dry-run"});
    EXPECT_NE(dry.out.find(named + "The import would remove 0 duplicate rows.\n"),
              std::string::npos)
        << dry.out;
    const ProgramResult r = l.returning();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(named + "Removed 0 duplicate rows.\n"), std::string::npos) << r.out;
    EXPECT_EQ(score_rows(l.db), rows);
    // Imported twice, the library is still repaired: the second copies go, behind the link too.
    ASSERT_NO_FATAL_FAILURE(l.import());
    const ProgramResult repaired = l.returning();
    ASSERT_EQ(repaired.exit_status, 0) << repaired.err;
    EXPECT_EQ(score_rows(l.db), rows) << repaired.out;
  }
}

// The guides' own "for instance": play more, start the first-import program again, then "Import
// again". The launchers' run, in a terminal, names the older copy and asks; without a terminal
// (or with --quiet or --no-wait) nothing changes.
TEST(WhatVeluneHoldsTest, ThePlayerAtTheConsoleIsAskedAboutCopiesAtEarlierTimes) {
#ifdef _WIN32
  GTEST_SKIP() << "a terminal is made with script(1); under Wine the console test asks";
#endif
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is missing";
  struct Case {
    const char* what;
    std::string input;  // standard input of the terminal: the answer, then the final return
    std::vector<std::string> options;
    bool asked;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"r removes it", "r\n\n", {}, true, true},
      {"yes removes it", "Yes\n\n", {}, true, true},
      {"return keeps it", "\n\n", {}, true, false},
      {"k keeps it", "k\n\n", {}, true, false},
      {"something else keeps it", "maybe\n\n", {}, true, false},
      {"--quiet asks nothing", "r\n\n", {"--quiet"}, false, false},
      {"--no-wait asks nothing", "r\n\n", {"--no-wait"}, false, false},
      {"--remove-older-copies asks nothing", "\n\n", {"--remove-older-copies"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l;
    const std::string file = l.score("p/s/c", kFullCombo, 1700000000);
    // The first import, by the program started without options.
    ProgramResult r = run_program({.args = {}, .input = answers(l.root, l.db)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // More play, and the first-import program started again by mistake.
    write_file(file, std::string(kFullCombo) + kOtherPlay + kNewPlay);
    set_modification_time(file, 1700086400, 0);
    r = run_program({.args = {}, .input = answers(l.root, l.db)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(l.ids().size(), 4u);

    std::vector<std::string> args = {"--pelta",
                                     l.root,
                                     "--db",
                                     l.db,
                                     "--skip-existing",
                                     "--remove-duplicates",
                                     "--backup",
                                     "--wait-on-failure"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // In a terminal: script(1) runs the program on a pseudo-terminal fed from its own input.
    r = run_program(
        {.args = args,
         .input = c.input,
         .launcher = {"bash", "-c", "exec script -qec \"$(printf '%q ' \"$@\")\" /dev/null",
                      "bash"}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    std::string out = r.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    const std::string question =
        "1 row has the chart and values of a score of this Pelta folder, at an earlier time than "
        "its score file has now:\n  " +
        l.root + native("/songs/p/s/c.ptc") +
        ": score 10000000, 2023-11-14 22:13:20 UTC\nIf it was imported from this Pelta folder "
        "before its score file was rewritten, it is a copy to remove; if it is another "
        "installation's play, keep it.\nRemove it (r) or keep it (k, or just return)? ";
    EXPECT_EQ(out.find(question) != std::string::npos, c.asked) << out;
    EXPECT_EQ(l.ids().size(), c.removed ? 3u : 4u) << out;
    if (c.asked) {
      EXPECT_NE(out.find(c.removed ? "\nRemoved 1 duplicate row.\n"
                                   : "\nRemoved 0 duplicate rows.\nLeft 1 older copy in place, as "
                                     "you answered: another installation's play.\n"),
                std::string::npos)
          << out;
    }
  }
}

// The same without a terminal: nobody is asked, the older copy stays and the run says which
// option removes it, as it always did.
TEST(WhatVeluneHoldsTest, WithoutAPersonAtTheConsoleNothingIsAsked) {
  Library l;
  const std::string file = l.score("p/s/c", kFullCombo, 1700000000);
  ASSERT_NO_FATAL_FAILURE(l.import());
  write_file(file, std::string(kFullCombo) + kOtherPlay + kNewPlay);
  set_modification_time(file, 1700086400, 0);
  ASSERT_NO_FATAL_FAILURE(l.import());
  const ProgramResult r =
      run_program({.args = {"--pelta", l.root, "--db", l.db, "--skip-existing",
                            "--remove-duplicates", "--backup", "--wait-on-failure"},
                   .input = "r\n"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("Remove it"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRemoved 0 duplicate rows.\nLeft 1 older copy in place: it may be "
                       "another installation's play; --remove-older-copies removes it.\n\nPress "
                       "return to close...\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(l.ids().size(), 4u);
}

// A view named Scores, whose INSTEAD OF triggers take the imports: its rows have no ids to delete
// them by. The repair is refused before the backup, saying so; the skip still works.
TEST(WhatVeluneHoldsTest, AViewNamedScoresIsRefusedForTheRepairBeforeTheBackup) {
  Library l(
      "CREATE TABLE Plays(id INTEGER PRIMARY KEY, score INTEGER, crit INTEGER, near INTEGER, "
      "miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER, "
      "chart_hash TEXT);"
      "CREATE VIEW Scores AS SELECT * FROM Plays;"
      "CREATE TRIGGER put INSTEAD OF INSERT ON Scores BEGIN INSERT INTO Plays(score,crit,near,"
      "miss,gauge,gameflags,replay,timestamp,chart_hash) VALUES(new.score,new.crit,new.near,"
      "new.miss,new.gauge,new.gameflags,new.replay,new.timestamp,new.chart_hash); END;"
      "CREATE TRIGGER take INSTEAD OF DELETE ON Scores BEGIN DELETE FROM Plays WHERE "
      "id=old.id; END");
  l.score("p/s/c", std::string(kFullCombo) + kOtherPlay);
  ASSERT_NO_FATAL_FAILURE(l.import());
  ASSERT_NO_FATAL_FAILURE(l.import());
  const std::string file = read_file(l.db);
  const std::string refusal =
      "the duplicate rows cannot be removed: Scores is a view, whose rows have no ids of their "
      "own to delete them by";
  const std::string backup = l.next_backup();
  ProgramResult r = l.run({"--skip-existing", "--remove-duplicates", "--backup=" + backup});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_NE(r.first_err_line().find(refusal), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(read_file(l.db), file);
  r = l.run({"--skip-existing", "--remove-duplicates", "--dry-run"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find(l.db + ": " + refusal + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("trigger"), std::string::npos) << r.out;
  r = l.run({"--skip-existing", "--summary"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  Rows skipped \\(already present\\): +2\n")))
      << r.out;
}

}  // namespace
}  // namespace pelta::test
