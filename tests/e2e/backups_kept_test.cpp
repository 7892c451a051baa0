// Backups kept within bounds, end to end: after a run that succeeded, the dated backups beside the
// database beyond the newest few go (--keep-backups N, 5 by default, 0 keeps all); a named backup
// and every file that is not one of the dated backups stay; what a backup stopped part-way left
// goes with the next run that backs up there, once its writer is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>

#include "platform/platform.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"
#ifndef _WIN32
#include "fault_injection.hpp"
#endif

namespace pelta::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// The dated backups' names, as the program gives them: the time, and from the second in the same
// second on a number.
const std::regex kDatedName(R"(velune\.backup-(\d{8}T\d{6}Z)(?:-([1-9]\d*))?\.db)");

// A Pelta folder with one score file of two rows and a Velune database beside it.
struct Scene {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Scene() {
    dir.write("pelta/songs/p/s/normal.ptc", "chart");
    dir.write("pelta/score/p/s/normal.pts", std::string(kGood) + kGood);
    make_velune_db(db);
    exec_sql(db, "INSERT INTO Scores(score, chart_hash) VALUES(1, 'there before')");
  }
  std::string at(std::string_view name) const { return dir.str() + "/" + std::string(name); }
  ProgramResult run(std::vector<std::string> more, ProgramRun settings = {}) const {
    std::vector<std::string> args = {"--pelta",   root,      "--db",           db,
                                     "--no-wait", "--quiet", "--skip-existing"};
    args.insert(args.end(), more.begin(), more.end());
    settings.args = args;
    return run_program(settings);
  }
  // Every entry beside the database but the database and the Pelta folder: a file with its bytes,
  // a link with its target, a folder.
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "velune.db" || name == "pelta") continue;
      if (entry.is_symlink())
        all[name] = "-> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file())
        all[name] = read_file(entry.path());
      else
        all[name] = "(folder)";
    }
    return all;
  }
};

// A dated backup as the program reads one: a regular file with the program's own name that
// begins as an SQLite database. Its time and number order the backups.
struct Dated {
  std::string time;
  unsigned long number;
  auto operator<=>(const Dated&) const = default;
};

std::optional<Dated> dated(const std::string& name, const std::string& bytes) {
  std::smatch match;
  if (!std::regex_match(name, match, kDatedName) || !bytes.starts_with(kSqliteHeader))
    return std::nullopt;
  return Dated{match[1].str(), match[2].matched ? std::stoul(match[2].str()) : 1};
}

std::map<std::string, Dated> dated_backups(const std::map<std::string, std::string>& entries) {
  std::map<std::string, Dated> found;
  for (const auto& [name, bytes] : entries)
    if (std::optional<Dated> date = dated(name, bytes)) found.emplace(name, *date);
  return found;
}

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// The backup a run made, from its "Backed up the database to ..." line.
std::optional<std::string> backup_made(const ProgramResult& r) {
  std::smatch made;
  if (!std::regex_search(r.out, made, std::regex("Backed up the database to (.*)\n")))
    return std::nullopt;
  return made[1].str();
}

// A database whose bytes are an SQLite database's; what it holds does not matter here.
std::string some_database(const Scene& s) {
  static int made = 0;
  const std::string path = s.at("scratch-" + std::to_string(made++) + ".sqlite");
  exec_sql(path, "CREATE TABLE t(x); INSERT INTO t VALUES(" + std::to_string(made) + ")");
  std::string bytes = read_file(path);
  fs::remove(path);
  return bytes;
}

// Random sequences of runs with dated and named backups, --keep-backups of every kind, runs that
// fail, backups stopped part-way (by a kill on Linux, as files their dead writer left on both
// systems) and one whose writer is still at work, among files that only look like backups. After
// every run: no named backup or other file is gone or changed; a run that succeeded kept at most
// N dated backups, removed only ones older than those it kept, and the newest, the one it made,
// is whole; what stopped backups left is gone unless its writer holds it.
TEST(BackupsKeptTest, RandomRunsNeverRemoveMoreThanTheOldestDatedBackups) {
#ifdef _WIN32
  constexpr int kSeeds = 1, kSteps = 10;
#else
  constexpr int kSeeds = 3, kSteps = 14;
#endif
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(20261218 + seed);
    Scene s;
    // Files that stay whatever runs: they only look like dated backups, or belong to another
    // database, or are the player's own.
    std::map<std::string, std::string> lasting = {
        {"velune.backup-20200101T000000Z.db", "not a database\n"},
        {"velune.backup-notes.db", some_database(s)},
        {"other.backup-20200101T000000Z.db", some_database(s)},
        {"velune.old.backup-20200101T000000Z.db", some_database(s)},
        {"velune.backup-20200101T000000Z-02.db", some_database(s)},
        {"velune.backup-20200101T000000Z.db.bak", some_database(s)},
        {"copy.db.incomplete-0123ABCD", "not ours: upper-case digits\n"},
    };
    for (const auto& [name, bytes] : lasting) write_file(s.at(name), bytes);
    s.dir.mkdir("velune.backup-20200102T000000Z.db");
#ifndef _WIN32
    // A link to the database under a dated name is no backup. (Under Wine the test's own file
    // functions would take the link for the file it leads to.)
    ASSERT_TRUE(make_symlink(s.db, s.at("velune.backup-20200103T000000Z.db")));
    lasting["velune.backup-20200103T000000Z.db"] = "-> " + s.db;
#endif
    lasting["velune.backup-20200102T000000Z.db"] = "(folder)";
    // Dated backups of earlier runs, one of them dated ahead (a clock set wrong).
    for (const char* name :
         {"velune.backup-20210101T000000Z.db", "velune.backup-20210101T000000Z-2.db",
          "velune.backup-20220101T000000Z.db", "velune.backup-20991231T235959Z.db"})
      write_file(s.at(name), read_file(s.db));
    // A backup being made by another run at this moment: held as its writer holds it.
    const std::string busy = "velune.backup-20230101T000000Z.db.incomplete-0badc0de";
    std::optional<platform::HeldFile> held;
    {
      std::expected<platform::HeldFile, IoError> made = platform::create_held_file(s.at(busy));
      ASSERT_TRUE(made.has_value()) << made.error().describe();
      held.emplace(std::move(*made));
    }
    lasting[busy] = "";

    for (int step = 0; step < kSteps; ++step) {
      const std::map<std::string, std::string> before = s.entries();
      const std::vector<std::string> rows_before = score_rows(s.db);
      enum Kind { DatedRun, NamedRun, StoppedRun, DeadWriterRun, RefusedRun };
      Kind kind = static_cast<Kind>(random() % 5);
      // A kill at a chosen call needs the fault injector, which only an unsanitized Linux program
      // takes.
      if (kind == StoppedRun && !kPreloadWorks) kind = DeadWriterRun;
      // How many --keep-backups asks for; 5, the default, when it is not given.
      const bool keep_given = random() % 3 != 0;
      const std::size_t kept = keep_given ? random() % 4 : 5;
      std::vector<std::string> args;
      std::string named;
      SCOPED_TRACE("step " + std::to_string(step) + ", kind " + std::to_string(kind));
      switch (kind) {
        case DatedRun:
        case StoppedRun:
        case DeadWriterRun:
          args = {"--backup"};
          if (keep_given) args.insert(args.end(), {"--keep-backups", std::to_string(kept)});
          break;
        case NamedRun:
          named = "named-" + std::to_string(step) + ".db";
          args = {"--backup=" + s.at(named)};
          break;
        case RefusedRun:
          // Refused before anything is written: the named backup would be taken for a dated one.
          args = {"--backup=" + s.at("velune.backup-20240101T000000Z.db")};
          break;
      }
      std::string left_by_dead_writer;
      if (kind == DeadWriterRun) {
        left_by_dead_writer = "velune.backup-20240202T000000Z.db.incomplete-" +
                              std::string(step % 2 == 0 ? "00c0ffee" : "deadbeef");
        write_file(s.at(left_by_dead_writer), some_database(s));
        write_file(s.at(left_by_dead_writer + "-journal"), "journal");
      }
      ProgramRun settings;
#ifndef _WIN32
      if (kind == StoppedRun)
        settings.env = fault_environment({.calls = "write",
                                          .paths = {".db.incomplete-"},
                                          .nth = static_cast<long>(1 + random() % 3),
                                          .kill = true});
#endif
      const ProgramResult r = s.run(args, settings);
      const std::map<std::string, std::string> after = s.entries();
      // Nothing that is not a dated backup or a stopped backup's leftover ever goes or changes.
      for (const auto& [name, bytes] : before) {
        const bool dated_backup = dated(name, bytes).has_value();
        const bool left_over = name.find(".incomplete-") != std::string::npos;
        if (dated_backup || (left_over && !lasting.contains(name))) continue;
        ASSERT_TRUE(after.contains(name)) << name << " is gone\n" << r.out << r.err;
        EXPECT_EQ(after.at(name), bytes) << name << " changed";
      }
      if (kind == RefusedRun) {
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr("is named as the dated backups of the database are"));
        EXPECT_EQ(after, before);
        continue;
      }
      if (kind == StoppedRun) {
        ASSERT_TRUE(r.killed || r.signal != 0) << r.out << r.err;
        // A dated backup under its name is always a whole one: none was made.
        EXPECT_EQ(dated_backups(after), dated_backups(before));
        continue;
      }
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      const std::optional<std::string> made = backup_made(r);
      ASSERT_TRUE(made.has_value()) << r.out;
      // The newest backup is whole: the database as it was before the run.
      EXPECT_EQ(query_text(*made, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(score_rows(*made), rows_before);
      const std::map<std::string, Dated> dated_before = dated_backups(before);
      const std::map<std::string, Dated> dated_after = dated_backups(after);
      if (kind == NamedRun) {
        EXPECT_EQ(*made, s.at(named));
        EXPECT_EQ(dated_after, dated_before) << "a run with a named backup removed a dated one";
        continue;
      }
      // What stopped dated backups left is gone, but for the one its writer is still at work on.
      for (const auto& [name, bytes] : after)
        if (name.find(".incomplete-") != std::string::npos && !lasting.contains(name))
          ADD_FAILURE() << name << " is still there\n" << r.out;
      if (kind == DeadWriterRun) {
        EXPECT_THAT(r.out, HasSubstr(s.at(left_by_dead_writer) + ", " + s.at(left_by_dead_writer) +
                                     "-journal"));
      }
      ASSERT_TRUE(dated_after.contains(name_of(*made))) << *made;
      if (kept == 0) {
        EXPECT_EQ(dated_after.size(), dated_before.size() + 1) << "a backup went with 0";
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("older backup")));
        continue;
      }
      EXPECT_LE(dated_after.size(), kept);
      // Only the oldest went: each one removed is older than each one kept, bar the one made.
      std::vector<Dated> removed;
      for (const auto& [name, date] : dated_before)
        if (!dated_after.contains(name)) removed.push_back(date);
      for (const auto& [name, date] : dated_after) {
        if (name == name_of(*made)) continue;
        for (const Dated& gone : removed) EXPECT_LT(gone, date) << name;
      }
      if (removed.empty()) {
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("older backup")));
      } else {
        EXPECT_THAT(r.out,
                    HasSubstr("Removed " + std::to_string(removed.size()) + " older backup"));
        EXPECT_THAT(r.out,
                    HasSubstr("; kept the newest " + std::to_string(dated_after.size()) + ": "));
      }
    }
    // Once its writer lets go, the held copy goes with the next run that backs up there.
    held.reset();
    const ProgramResult r = s.run({"--backup", "--keep-backups", "0"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(fs::exists(s.at(busy)));
    EXPECT_THAT(r.out, HasSubstr("left by backups stopped part-way: " + s.at(busy)));
  }
}

// The line after a run says how many went and which stayed, the one made among them; with
// --keep-backups 1 only the one made stays; the dated backups of another database stay.
TEST(BackupsKeptTest, TheLineSaysHowManyWentAndWhichStayed) {
  Scene s;
  const std::vector<std::string> old = {"velune.backup-20210101T000000Z.db",
                                        "velune.backup-20210102T000000Z.db",
                                        "velune.backup-20210103T000000Z.db"};
  for (const std::string& name : old) write_file(s.at(name), read_file(s.db));
  const std::string others = s.at("velune2.backup-20200101T000000Z.db");
  write_file(others, read_file(s.db));
  ProgramResult r = s.run({"--backup", "--keep-backups", "2"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::optional<std::string> made = backup_made(r);
  ASSERT_TRUE(made.has_value());
  EXPECT_THAT(r.out, HasSubstr("\nRemoved 2 older backups of the database; kept the newest 2: " +
                               name_of(*made) + ", " + old[2] + "\n"));
  r = s.run({"--remove-duplicates", "--keep-backups", "1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::optional<std::string> newest = backup_made(r);
  ASSERT_TRUE(newest.has_value());
  EXPECT_THAT(r.out, HasSubstr("\nRemoved 2 older backups of the database; kept the newest 1: " +
                               name_of(*newest) + "\n"));
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(s.dir.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"pelta", "velune.db", name_of(*newest),
                                          "velune2.backup-20200101T000000Z.db"}));
}

TEST(BackupsKeptTest, KeepBackupsIsCheckedWithTheCommandLine) {
  Scene s;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--backup", "--keep-backups", "x"},
       "--keep-backups is 'x', not a whole number from 0 up (the dated backups kept; 0: all)"},
      {{"--backup", "--keep-backups=-1"},
       "--keep-backups is '-1', not a whole number from 0 up (the dated backups kept; 0: all)"},
      {{"--backup", "--keep-backups=", "3"}, "--keep-backups needs a value"},
      {{"--backup", "--keep-backups", "--atomic"}, "--keep-backups needs a value"},
      {{"--keep-backups", "3"},
       "--keep-backups bounds the dated backups beside the database, and this run makes none: "
       "give it with --backup (no file name) or --remove-duplicates"},
      {{"--backup=" + s.at("copy.db"), "--keep-backups", "3"},
       "--keep-backups bounds the dated backups beside the database, and this run makes none: "
       "give it with --backup (no file name) or --remove-duplicates"},
      {{"--dry-run", "--remove-duplicates", "--keep-backups", "3"},
       "--keep-backups removes old backups, and --dry-run writes nothing"},
      {{"--backup", "--keep-backups", "3", "--keep-backups", "4"},
       "--keep-backups was given more than once"},
  };
  const std::vector<std::string> rows = score_rows(s.db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramResult r = s.run(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              "pelta2velune: " + c.message + "\nTry 'pelta2velune --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(score_rows(s.db), rows);
  EXPECT_TRUE(s.entries().empty());
}

}  // namespace
}  // namespace pelta::test
