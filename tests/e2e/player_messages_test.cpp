// What the built program tells a player when something is wrong: a fatal diagnostic names the
// place it is about and what to do, --pelta must name an installation, and a dry run says what it
// cannot know instead of counting as if it could.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";
constexpr const char* kGoodHard = "hard,normal,normal,on,on,on=200,1,0,75\n";
constexpr const char* kBacktraceNote = "set PELTA2VELUNE_BACKTRACE=1 to display a backtrace";

constexpr const char* kLineHint = "run with --dry-run to list every such line";
constexpr const char* kLockedHint =
    "close Velune (or any other program that has the database open) and run again";
constexpr const char* kNotVeluneHint = "pick Velune's score database instead";

// A Pelta installation and a Velune database in a folder of their own.
struct Player {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Player() { make_velune_db(db); }
  // A score file below score/ with its chart below songs/; returns the path the program names it
  // by.
  std::string job(const std::string& below, const std::string& scores) {
    dir.write("pelta/songs/" + below + ".ptc", "chart " + below);
    dir.write("pelta/score/" + below + ".pts", scores);
    return root + native("/score/" + below + ".pts");
  }
  std::vector<std::string> scripted(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// Another program's connection that holds the database locked for writing and reading, as Velune
// does while it writes, until it is destroyed.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~HeldLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// The lines of standard error.
std::vector<std::string> err_lines(const ProgramResult& r) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.err.size();) {
    const std::size_t end = r.err.find('\n', at);
    lines.push_back(r.err.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST(PlayerMessagesTest, AFatalDiagnosticNamesThePlaceAndWhatToDoInItsSecondLine) {
  struct Case {
    const char* what;
    // Lays out the installation and the database; returns the place the note must name.
    std::function<std::string(Player&)> prepare;
    std::string message;  // the failure message of the first line
    std::string file;     // where the failure is detected
    std::string hint;
    std::size_t rows_left;  // rows in Scores after the run
    bool locked = false;    // another connection holds the database for the whole run
  };
  const std::vector<Case> cases = {
      {"a malformed line at line 1",
       [](Player& s) {
         return "in line 1 of " + s.job("pack/song/normal", std::string("normal,normal,normal,on,"
                                                                        "on,on=x,0,0,50\n") +
                                                                kGood);
       },
       "unwrapped a result holding an error: ParseIntError: InvalidDigit (invalid digit found in "
       "string)",
       "src/score_row.cpp", kLineHint, 0},
      {"a malformed line at line 7, after lines of every other kind",
       [](Player& s) {
         return "in line 7 of " +
                s.job("pack/song/hard", std::string(kGood) + "# a comment\n" + kGoodHard +
                                            "\neasy,normal,normal,on,on,on=1,0,0,1\n" + kGood +
                                            "hard,normal,normal,on,on,on=5,0\n" + kGood);
       },
       "index out of bounds: the len is 2 but the index is 3", "src/score_row.cpp", kLineHint, 3},
      {"a database that another program holds locked",
       [](Player& s) {
         s.job("pack/song/normal", kGood);
         return "in the database " + s.db;
       },
       "unwrapped a result holding an error: SqliteError: SQLITE_BUSY (code 5): database is locked",
       "src/import_run.cpp", kLockedHint, 0, true},
      {"a text file picked as the database",
       [](Player& s) {
         s.job("pack/song/normal", kGood);
         write_file(s.db, "My scores, to copy over by hand:\n100 on normal\n200 on hard\n");
         return "in the database " + s.db;
       },
       "unwrapped a result holding an error: SqliteError: SQLITE_NOTADB (code 26): file is not a "
       "database",
       "src/import_run.cpp", kNotVeluneHint, 0},
      {"a database without a Scores table",
       [](Player& s) {
         s.job("pack/song/normal", kGood);
         fs::remove(s.db);
         exec_sql(s.db, "CREATE TABLE Settings(name TEXT, value TEXT)");
         return "in the database " + s.db;
       },
       "unwrapped a result holding an error: SqliteError: SQLITE_ERROR (code 1): no such table: "
       "Scores",
       "src/import_run.cpp", kNotVeluneHint, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Player s;
    const std::string place = c.prepare(s);
    ProgramResult r;
    {
      std::optional<HeldLock> lock;
      if (c.locked) lock.emplace(s.db);
      // The interactive run: the diagnostic is the same whichever way the paths came.
      r = run_program({.input = answers(s.root, s.db)});
    }
    EXPECT_EQ(r.exit_status, 101) << r.err;
    const std::vector<std::string> lines = err_lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(
        lines[0].starts_with("thread 'main' panicked at '" + c.message + "', " + c.file + ":"))
        << lines[0];
    EXPECT_EQ(lines[1], "note: " + place + "; " + c.hint + "; " + kBacktraceNote);
    // Rows committed before the failure stay (a file that is not Velune's has no Scores to read).
    if (c.hint != kNotVeluneHint) {
      EXPECT_EQ(score_rows(s.db).size(), c.rows_left);
    }
  }
}

TEST(PlayerMessagesTest, WithTheBacktraceVariableThePlaceStaysInTheLineBeforeTheBacktrace) {
  Player s;
  const std::string score = s.job("pack/song/normal", "normal,normal,normal,on,on,on=x,0,0,50\n");
  ProgramResult r =
      run_program({.input = answers(s.root, s.db), .env = {{"PELTA2VELUNE_BACKTRACE", "1"}}});
  EXPECT_EQ(r.exit_status, 101);
  const std::vector<std::string> lines = err_lines(r);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_TRUE(
      lines[0].starts_with("thread 'main' panicked at 'unwrapped a result holding an "
                           "error: ParseIntError"))
      << r.err;
  EXPECT_EQ(lines[1], "note: in line 1 of " + score + "; " + kLineHint);
  EXPECT_EQ(lines[2], "stack backtrace:");
}

TEST(PlayerMessagesTest, PeltaMustNameTheFolderThatHoldsTheScoreFolder) {
  Player s;
  s.job("pack/song/normal", kGood);
  const std::string before = read_file(s.db);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(s.dir.path()))
      names.push_back(entry.path().string());
    std::ranges::sort(names);
    return names;
  };
  const std::vector<std::string> files = listing();
  const std::string report = s.dir.str() + "/report.csv";
  for (const std::string& folder : {s.root + "/songs", s.dir.str()}) {
    for (const char* mode : {"--summary", "--dry-run"}) {
      SCOPED_TRACE(folder + " " + mode);
      ProgramResult r = run_program(
          {.args = {"--pelta", folder, "--db", s.db, "--no-wait", mode, "--report", report}});
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(r.err, "pelta2velune: the folder '" + folder +
                           "' is not a Pelta installation, as it holds no 'score' folder: name the "
                           "folder that holds 'score' and 'songs'\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(s.db), before);
      EXPECT_EQ(listing(), files);
    }
  }

  // An installation with nothing played yet is one: its empty score folder imports nothing, and
  // that is no mistake.
  Player fresh;
  fresh.dir.mkdir("pelta/score");
  fresh.dir.mkdir("pelta/songs/pack/song");
  for (const char* mode : {"--summary", "--dry-run"}) {
    SCOPED_TRACE(mode);
    ProgramResult r = run_program({.args = fresh.scripted({mode})});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("  Score files found:               0\n"), std::string::npos) << r.out;
  }
}

// Overwrites one page in the middle of the file with bytes that are no page at all.
void corrupt_a_page(const std::string& path) {
  std::string bytes = read_file(path);
  constexpr std::size_t kPage = 4096;
  ASSERT_EQ(query_text(path, "PRAGMA page_size"), std::to_string(kPage));
  const std::size_t pages = bytes.size() / kPage;
  ASSERT_GE(pages, 8u);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(pages / 2 * kPage), kPage, '\xA5');
  write_file(path, bytes);
}

TEST(PlayerMessagesTest, ADryRunThatCannotReadTheStoredRowsSaysSoInsteadOfCountingThem) {
  Player s;
  const std::string played = s.job("pack/song/normal", std::string(kGood) + kGoodHard);
  s.job("pack/other/hard", std::string(kGood) + kGoodHard);
  ASSERT_EQ(run_program({.args = s.scripted({})}).exit_status, 0);
  ASSERT_EQ(score_rows(s.db).size(), 4u);
  // Played once more since: one new row, four already there.
  write_file(played, std::string(kGood) + kGoodHard + "normal,normal,normal,on,on,on=300,0,0,90\n");
  ProgramResult r = run_program({.args = s.scripted({"--dry-run", "--skip-existing"})});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  ASSERT_NE(r.out.find("  Rows to insert:                  1\n"), std::string::npos) << r.out;
  ASSERT_NE(r.out.find("  Rows to skip (already present):  4\n"), std::string::npos) << r.out;

  struct Case {
    const char* what;
    std::string error;  // the start of SQLite's failure, as the program describes it
    bool locked;
  };
  for (const Case& c :
       {Case{"locked by another program", "SQLITE_BUSY (code 5): database is locked", true},
        Case{"a page of the stored rows corrupt", "SQLITE_CORRUPT (code ", false}}) {
    SCOPED_TRACE(c.what);
    Player t;
    t.job("pack/song/normal", std::string(kGood) + kGoodHard);
    if (!c.locked) {
      // Enough stored rows to fill pages beyond the schema's, one of which is then overwritten.
      exec_sql(t.db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
               "INSERT INTO Scores(score, chart_hash, comment) "
               "SELECT i, 'elsewhere', printf('%0200d', i) FROM n");
      corrupt_a_page(t.db);
    }
    const std::string before = read_file(t.db);
    ProgramResult dry;
    ProgramResult real;
    {
      std::optional<HeldLock> lock;
      if (c.locked) lock.emplace(t.db);
      dry = run_program({.args = t.scripted({"--dry-run", "--skip-existing"})});
      if (!c.locked) real = run_program({.args = t.scripted({"--skip-existing"})});
    }
    EXPECT_EQ(dry.exit_status, 1) << dry.out << dry.err;
    EXPECT_EQ(dry.err, "");
    // One problem, the database's: the real run would end on it before any score file.
    const std::string problem = "\nProblems the import would end on (1):\n" + t.db +
                                ": unwrapped a result holding an error: SqliteError: " + c.error;
    EXPECT_NE(dry.out.find(problem), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("would complete"), std::string::npos) << dry.out;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex("\n  Rows to insert: +unknown\n")))
        << dry.out;
    EXPECT_NE(dry.out.find("  Rows to skip (already present):  unknown\n"), std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("  The rows to insert and to skip are unknown: the rows already in the "
                           "database could not be read (" +
                           c.error),
              std::string::npos)
        << dry.out;
    if (c.locked) {
      EXPECT_EQ(read_file(t.db), before);
    } else {
      EXPECT_EQ(real.exit_status, 101);
      const std::vector<std::string> lines = err_lines(real);
      ASSERT_EQ(lines.size(), 2u) << real.err;
      EXPECT_NE(lines[0].find(c.error), std::string::npos) << real.err;
      EXPECT_EQ(lines[1], "note: in the database " + t.db + "; " + kBacktraceNote);
    }
  }
}

TEST(PlayerMessagesTest, AnEntryThatWouldEndTheRunIsAProblemOfTheDryRunAndNamedByTheRealRun) {
  Player s;
  s.job("pack/song/normal", std::string(kGood) + kGoodHard);
  // A score file straight in a pack's folder, with no song folder between: it has no chart path.
  s.dir.write("pelta/score/pack/stray.pts", kGood);
  std::vector<std::string> entries = {s.root + native("/score/pack/stray.pts")};
  std::vector<std::string> shown = entries;
#ifndef _WIN32
  // A name that is not UTF-8 (Windows names are UTF-16 and cannot be made so here).
  s.dir.write("pelta/score/pack/song/take\xff.pts", kGood);
  entries.push_back(s.root + "/score/pack/song/take\xff.pts");
  shown.push_back(s.root + "/score/pack/song/take\\xFF.pts");
#endif

  ProgramResult dry = run_program({.args = s.scripted({"--dry-run"})});
  EXPECT_EQ(dry.exit_status, 1) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("\nProblems the import would end on (" + std::to_string(entries.size()) +
                         "):\n"),
            std::string::npos)
      << dry.out;
  std::vector<std::size_t> at;
  for (const std::string& path : shown) {
    at.push_back(dry.out.find("\n" + path + ": unwrapped an absent value\n"));
    EXPECT_NE(at.back(), std::string::npos) << path << "\n" << dry.out;
  }
  // The walk went on past them: the good score file's rows are counted.
  EXPECT_NE(dry.out.find("  Rows to insert:                  2\n"), std::string::npos) << dry.out;

  // The real run ends on the first of them in walk order, and names it.
  const std::size_t first = static_cast<std::size_t>(std::ranges::min_element(at) - at.begin());
  ProgramResult real = run_program({.args = s.scripted({})});
  EXPECT_EQ(real.exit_status, 101);
  const std::vector<std::string> lines = err_lines(real);
  ASSERT_EQ(lines.size(), 2u) << real.err;
  EXPECT_TRUE(
      lines[0].starts_with("thread 'main' panicked at 'unwrapped an absent value', src/discovery."))
      << real.err;
  EXPECT_EQ(lines[1], "note: in the entry " + shown[first] + "; " + kBacktraceNote);
  EXPECT_TRUE(score_rows(s.db).empty());
}

}  // namespace
}  // namespace pelta::test
