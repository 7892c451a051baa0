// What "Import again" (--skip-existing --remove-duplicates --backup) must never do to a player's
// database: remove a score that part of the library it could not see may hold, let the backup or
// the report take the place of one of the database's files however either is spelt, or say the
// import was rolled back when it was written. Each case: the rows afterwards, the exit status and
// the files left beside the database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#ifndef _WIN32
#include "fault_injection.hpp"
#endif
#include "program.hpp"
#include "row_sink.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlay = "normal,normal,normal,on,on,on=10000000,0,0,100\n";
constexpr const char* kNewPlay = "normal,normal,normal,on,on,on=9000000,1,0,90\n";
constexpr std::int64_t kPlayed = 1700000000;
constexpr const char* kReportHeader =
    "score_path,chart_path,chart_hash,timestamp,rows_inserted,rows_skipped,rows_removed,"
    "older_copies_left,outcome,error\r\n";

// The same chart in two packs (the same bytes), each with a score file holding the same play,
// at the same time (a pack copied with its times), imported into a database in its own folder.
struct TwoPacks {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db_dir = dir.mkdir("db");
  std::string out_dir = dir.mkdir("out");
  std::string db;
  explicit TwoPacks(const std::string& db_name, bool wal) : db(db_dir + "/" + db_name) {
    dir.write("pelta/songs/a/s/c.ptc", "the chart");
    dir.write("pelta/songs/b/s/c.ptc", "the chart");
    for (const char* pack : {"a", "b"})
      set_modification_time(dir.write("pelta/score/" + std::string(pack) + "/s/c.pts", kPlay),
                            kPlayed, 0);
    make_velune_db(db);
    if (wal) exec_sql(db, "PRAGMA journal_mode=wal");
  }
  void import() const {
    const ProgramResult r =
        run_program({.args = {"--pelta", root, "--db", db, "--no-wait", "--quiet"}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  std::string expand(std::string text) const {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{db_dir}", db_dir},
                                      {"{db}", db},
                                      {"{out}", out_dir},
                                      {"{dir}", dir.str()},
                                      {"{root}", root}})
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
  }
};

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// Holds the database locked for writing while it lives; readers (the backup) still read it,
// unless the lock is exclusive.
struct WriteLock {
  sqlite3* holder = nullptr;
  explicit WriteLock(const std::string& db, const char* begin = "BEGIN IMMEDIATE") {
    EXPECT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder, begin, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
};

enum class Needs { Nothing, Links, Preload };

struct Case {
  const char* what;
  std::string db_name = "v.db";
  bool wal = false;
  int imports = 1;
  // Between the imports and the run: what the player changed. False when this system cannot
  // make the change (a link without the right to make one).
  std::function<bool(TwoPacks&)> change = [](TwoPacks&) { return true; };
  std::vector<std::string> args;  // after --pelta, --no-wait and --quiet; {db}, {db_dir} expand
  Needs needs = Needs::Nothing;
  std::string working_dir;  // expanded; empty: the test's own
  std::string input;
  bool no_wait = true;
#ifndef _WIN32
  std::optional<Fault> fault;
#endif
  int status;
  std::size_t rows;
  std::set<std::string> files;  // in the database's folder afterwards
  std::string out_has;          // empty: not checked
  std::string err_has;
  std::string err_lacks;
};

const std::vector<std::string> kRepair = {"--db", "{db}", "--skip-existing", "--remove-duplicates",
                                          "--backup={db_dir}/b.db"};

std::vector<Case> cases() {
  std::vector<Case> all;
  // 1: the run cannot see all of the library, and keeps what it cannot see.
  all.push_back({.what = "a chart deleted from one of the two packs",
                 .change = [](TwoPacks& s) { return fs::remove(s.root + "/songs/b/s/c.ptc"); },
                 .args = kRepair,
                 .status = 0,
                 .rows = 2,
                 .files = {"b.db", "v.db"},
                 .out_has = "\nRemoved 0 duplicate rows.\nRemoval was limited: 1 more row that may "
                            "be a duplicate was kept, as the score files of the charts not opened "
                            "may hold them; put those charts back and run again.\n"});
  all.push_back({.what = "imported twice, then a chart deleted from one of the two packs",
                 .imports = 2,
                 .change = [](TwoPacks& s) { return fs::remove(s.root + "/songs/b/s/c.ptc"); },
                 .args = kRepair,
                 .status = 0,
                 .rows = 2,
                 .files = {"b.db", "v.db"},
                 .out_has = "\nRemoved 2 duplicate rows.\nRemoval was limited: 1 more row"});
  all.push_back({.what = "a chart that is a link whose target is gone",
                 .change =
                     [](TwoPacks& s) {
                       // The first import read the chart through the link; now its target goes.
                       return fs::remove(s.root + "/songs/b/s/c.ptc") &&
                              make_symlink(s.root + "/songs/b/s/target.ptc",
                                           s.root + "/songs/b/s/c.ptc");
                     },
                 .args = kRepair,
                 .needs = Needs::Links,
                 .status = 0,
                 .rows = 2,
                 .files = {"b.db", "v.db"},
                 .out_has = "\nRemoved 0 duplicate rows.\nRemoval was limited: 1 more row"});
#ifndef _WIN32
  all.push_back({.what = "imported twice, then a player's folder that cannot be read",
                 .imports = 2,
                 .args = kRepair,
                 .needs = Needs::Preload,
                 .fault = Fault{.calls = "opendir",
                                .paths = {"/score/b"},
                                .nth = 1,
                                .error = EACCES,
                                .for_good = true},
                 .status = 0,
                 .rows = 4,
                 .files = {"b.db", "v.db"},
                 .out_has = "\nRemoved 0 duplicate rows.\nRemoval was limited: 3 more rows that "
                            "may be duplicates were kept, as the folders listed above could not "
                            "be read and their score files may hold them; make the folders "
                            "readable and run again.\n"});
#endif
  // 2: the backup's own companion is the database.
  for (const char* name : {"scores-wal", "scores-journal"})
    all.push_back({.what = "the database named like the backup's companion",
                   .db_name = name,
                   .imports = 2,
                   .args = {"--db", "{db}", "--skip-existing", "--remove-duplicates",
                            "--backup={db_dir}/scores"},
                   .status = 2,
                   .rows = 4,
                   .files = {name},
                   .err_has = "after it, and that is the same file as the database"});
  // 3: a relative name, the database spelt another way.
  all.push_back(
      {.what = "a relative backup named as the log of ./v.db",
       .args = {"--db", "./v.db", "--skip-existing", "--remove-duplicates", "--backup=v.db-wal"},
       .working_dir = "{db_dir}",
       .status = 2,
       .rows = 2,
       .files = {"v.db"},
       .err_has = "is the same file as the database's -wal file"});
  all.push_back({.what = "a relative report named as the journal of ./v.db",
                 .args = {"--db", "./v.db", "--dry-run", "--report", "v.db-journal"},
                 .working_dir = "{db_dir}",
                 .status = 2,
                 .rows = 2,
                 .files = {"v.db"},
                 .err_has = "is the same file as the database's -journal file"});
  all.push_back({.what = "a relative report named as the log of a WAL database",
                 .wal = true,
                 .args = {"--db", "./v.db", "--report", "v.db-wal"},
                 .working_dir = "{db_dir}",
                 .status = 2,
                 .rows = 2,
                 .files = {"v.db"},
                 .err_has = "is the same file as the database's -wal file"});
  all.push_back(
      {.what = "a backup named as the log of the database reached through a link",
       .change = [](TwoPacks& s) { return make_symlink(s.db_dir, s.dir.str() + "/link"); },
       .args = {"--db", "{dir}/link/v.db", "--skip-existing", "--remove-duplicates",
                "--backup={db_dir}/v.db-wal"},
       .needs = Needs::Links,
       .status = 2,
       .rows = 2,
       .files = {"v.db"},
       .err_has = "is the same file as the database's -wal file"});
  // 4: the report names a folder.
  all.push_back({.what = "a report that is an existing folder",
                 .change = [](TwoPacks& s) { return fs::create_directory(s.db_dir + "/rdir"); },
                 .args = {"--db", "{db}", "--skip-existing", "--report", "{db_dir}/rdir"},
                 .status = 2,
                 .rows = 2,
                 .files = {"rdir", "v.db"},
                 .err_has = "is a folder: name the report's file"});
  all.push_back({.what = "a report whose name ends in a separator",
                 .args = {"--db", "{db}", "--skip-existing", "--report={db_dir}/rdir/"},
                 .status = 2,
                 .rows = 2,
                 .files = {"v.db"},
                 .err_has = "names a folder: name the report's file"});
#ifndef _WIN32
  // 5: a failed commit of an import that inserts as many rows as it removes (the log's sync at
  // the commit fails, and the first removal of the log): the count alone cannot tell what
  // happened, the rows it removed can. Here the commit did not land, and the rows say so.
  all.push_back(
      {.what = "a failed commit that inserted as many rows as it removed",
       .wal = true,
       .change =
           [](TwoPacks& s) {
             exec_sql(s.db,
                      "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,"
                      "timestamp,chart_hash) SELECT score,crit,near,miss,gauge,"
                      "gameflags,replay,timestamp,chart_hash FROM Scores LIMIT 1");
             write_file(s.root + "/score/a/s/c.pts", std::string(kPlay) + kNewPlay);
             return true;
           },
       .args = kRepair,
       .needs = Needs::Preload,
       .fault = Fault{.calls = "fsync,unlink", .paths = {"v.db-wal"}, .nth = 1, .also = {2}},
       .status = 101,
       .rows = 3,
       .files = {"b.db", "v.db"},
       .err_has = std::string(kRolledBackText),
       .err_lacks = "after all"});
#endif
  // 6: the note after the commit names the removals.
  all.push_back({.what = "a failure after a commit that removed rows",
                 .imports = 2,
                 .args = kRepair,
                 .input = "\xff\n",
                 .no_wait = false,
                 .status = 101,
                 .rows = 2,
                 .files = {"b.db", "v.db"},
                 .err_has = " (after the commit: every row of this import is in the database, "
                            "and the 2 duplicate rows it removed are gone)"});
  return all;
}

TEST(RepairSafetyTest, EachCaseLeavesTheRowsAndFilesItShould) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    if (c.needs == Needs::Preload && !kPreloadWorks) continue;
    TwoPacks s(c.db_name, c.wal);
    for (int i = 0; i < c.imports; ++i) {
      ASSERT_NO_FATAL_FAILURE(s.import());
    }
    if (!c.change(s)) {
      EXPECT_EQ(c.needs, Needs::Links) << "the change could not be made";
      continue;
    }
    std::vector<std::string> args = {"--pelta", s.root, "--quiet"};
    if (c.no_wait) args.emplace_back("--no-wait");
    for (const std::string& arg : c.args) args.push_back(s.expand(arg));
    ProgramRun run{.args = args, .input = c.input, .working_dir = s.expand(c.working_dir)};
#ifndef _WIN32
    if (c.fault) run.env = fault_environment(*c.fault);
#endif
    const ProgramResult r = run_program(run);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_EQ(files_in(s.db_dir), c.files);
    EXPECT_EQ(score_rows(s.db).size(), c.rows);
    EXPECT_EQ(query_text(s.db, "PRAGMA integrity_check"), "ok");
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    if (!c.err_lacks.empty()) {
      EXPECT_EQ(r.err.find(c.err_lacks), std::string::npos) << r.err;
    }
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(files_in(s.out_dir), std::set<std::string>{});
    }
  }
}

// A run whose transaction cannot begin writes the report with the columns of every other run with
// the same options.
TEST(RepairSafetyTest, TheReportHasTheSameColumnsHoweverTheRunEnds) {
  TwoPacks s("v.db", false);
  ASSERT_NO_FATAL_FAILURE(s.import());
  const std::string report = s.out_dir + "/r.csv";
  std::vector<std::string> args = {"--pelta",
                                   s.root,
                                   "--db",
                                   s.db,
                                   "--no-wait",
                                   "--quiet",
                                   "--report",
                                   report,
                                   "--skip-existing",
                                   "--remove-duplicates"};
  args.push_back("--backup=" + s.out_dir + "/first.db");
  ProgramResult done = run_program({.args = args});
  ASSERT_EQ(done.exit_status, 0) << done.err;
  const std::string first = read_file(report);
  EXPECT_TRUE(first.starts_with(kReportHeader)) << first;
  fs::remove(report);
  {
    WriteLock lock(s.db);
    args.back() = "--backup=" + s.out_dir + "/second.db";
    ProgramResult locked = run_program({.args = args});
    EXPECT_EQ(locked.exit_status, 101) << locked.err;
    EXPECT_NE(locked.first_err_line().find("database is locked"), std::string::npos) << locked.err;
  }
  const std::string second = read_file(report);
  EXPECT_TRUE(second.starts_with(kReportHeader)) << second;
  // The score files were listed before the database was looked at: each has its record, none of
  // them reached.
  const auto records = [](const std::string& csv, std::string_view outcome) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = csv.find(outcome, at)) != std::string::npos; ++at) ++count;
    return count;
  };
  EXPECT_GT(records(first, ",imported,"), 0u) << first;
  EXPECT_EQ(std::ranges::count(second, '\n'), std::ranges::count(first, '\n')) << second;
  EXPECT_EQ(records(second, ",not reached,") + 1,
            static_cast<std::size_t>(std::ranges::count(second, '\n')))
      << second;
  EXPECT_EQ(score_rows(s.db).size(), 2u);
}

// Velune holding the database while the backup is made (or, for the repair, while the table is
// looked at before it): the run ends before anything is written, with the advice every locked
// database gets, and nothing beside the database.
TEST(RepairSafetyTest, ABackupOfALockedDatabaseSaysToCloseVelune) {
  const std::vector<std::pair<std::vector<std::string>, const char*>> runs = {
      {{"--atomic", "--backup={db_dir}/b.db"}, "BackupError: the backup to {db_dir}/b.db failed"},
      {{"--skip-existing", "--remove-duplicates", "--backup={db_dir}/b.db"}, "SqliteError"},
  };
  for (const auto& [options, error] : runs) {
    SCOPED_TRACE(error);
    TwoPacks s("v.db", false);
    ASSERT_NO_FATAL_FAILURE(s.import());
    std::vector<std::string> args = {"--pelta", s.root, "--db", s.db, "--no-wait", "--quiet"};
    for (const std::string& option : options) args.push_back(s.expand(option));
    ProgramResult r;
    {
      WriteLock lock(s.db, "BEGIN EXCLUSIVE");
      r = run_program({.args = args});
    }
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_NE(r.first_err_line().find(s.expand(error) + std::string(": SQLITE_BUSY (code 5)")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("close Velune (or any other program that has the database open) and run "
                         "again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(s.db_dir), std::set<std::string>{"v.db"});
    EXPECT_EQ(score_rows(s.db).size(), 2u);
  }
}

}  // namespace
}  // namespace pelta::test
