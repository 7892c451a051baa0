// Single failing calls, chosen with the fault injector, that the program must name: a folder the
// walk cannot read, a path on the command line that cannot be examined, a backup or a report
// that fails part-way, a commit whose outcome SQLite leaves open.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "fault_injection.hpp"
#include "program.hpp"
#include "row_sink.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kHang = std::chrono::seconds(60);
constexpr const char* kEio = "Input/output error (os error 5)";

std::string line(int score) {
  return "normal,normal,normal,on,on,on=" + std::to_string(score) + ",0,0,50\n";
}

// Two score files whose charts exist, in two folders of the same pack.
struct Library {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Library() {
    dir.write("pelta/score/pack/one/normal.pts", line(1));
    dir.write("pelta/score/pack/two/normal.pts", line(2));
    dir.write("pelta/songs/pack/one/normal.ptc", "one");
    dir.write("pelta/songs/pack/two/normal.ptc", "two");
    make_velune_db(db);
  }
  ProgramResult run(std::vector<std::string> more, const Fault& fault) const {
    std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    ProgramResult r =
        run_program({.args = args, .env = fault_environment(fault), .kill_after = kHang});
    EXPECT_FALSE(r.killed) << "the program did not end within " << kHang.count() << " s";
    return r;
  }
};

std::vector<std::string> scores_in(const std::string& db) {
  std::vector<std::string> scores;
  for (const std::string& row : score_rows(db)) scores.push_back(row.substr(0, row.find('|')));
  std::sort(scores.begin(), scores.end());
  return scores;
}

TEST(InjectedFaultTest, WhatTheWalkCannotReadIsListedAfterTheChartsAndTheRestIsImported) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  struct Case {
    const char* what;
    Fault fault;
    std::string listed;  // below the root
    std::vector<std::string> scores;
  };
  const Case cases[] = {
      // The first stat of the score folder is the check that --pelta names an installation, which
      // lets a folder it cannot examine through to the walk.
      {"the score folder cannot be examined",
       {.calls = "stat", .paths = {"/pelta/score"}, .nth = 2},
       "/score",
       {}},
      {"a folder's listing cannot be opened",
       {.calls = "opendir", .paths = {"/score/pack/one"}, .nth = 1},
       "/score/pack/one",
       {"2"}},
      {"a folder's listing fails part-way",
       {.calls = "readdir", .paths = {"/score/pack/one"}, .nth = 1},
       "/score/pack/one",
       {"2"}},
      {"an entry's kind cannot be read",
       {.calls = "stat", .paths = {"/score/pack/one"}, .nth = 1, .no_kinds = true},
       "/score/pack/one",
       {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l;
    ProgramResult r = l.run({}, c.fault);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("The importer was unable to read the following folders:\n" +
                                std::string(kEio) + " " + l.root + c.listed + "\n"))
        << r.out;
    EXPECT_EQ(scores_in(l.db), c.scores);

    // The dry run counts it as a problem; the summary gives the number.
    ProgramResult dry = l.run({"--dry-run", "--summary"}, c.fault);
    EXPECT_EQ(dry.exit_status, 1) << dry.err;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex("\n  Folders not read: +1\n"))) << dry.out;
    EXPECT_TRUE(std::regex_search(dry.out, std::regex("\n  Problems: +1\n"))) << dry.out;
  }
}

TEST(InjectedFaultTest, APathOnTheCommandLineThatCannotBeExaminedIsNamedWithTheSystemsError) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  struct Case {
    const char* what;
    std::string Library::*path;
    int error;
    std::string message;  // the path follows it
  };
  const Case cases[] = {
      {"the Pelta folder", &Library::root, EIO, "the Pelta folder '"},
      {"the database", &Library::db, EACCES, "the database '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l;
    fs::remove(l.db);
    const std::string path = l.*c.path;
    ProgramResult r = l.run({}, {.calls = "stat", .paths = {path}, .nth = 1, .error = c.error});
    EXPECT_EQ(r.exit_status, 2);
    const std::string error =
        c.error == EIO ? std::string(kEio) : std::string("Permission denied (os error 13)");
    EXPECT_EQ(r.err, "pelta2velune: " + c.message + path + "' cannot be examined: " + error + "\n");
    std::set<std::string> after;
    for (const fs::directory_entry& e : fs::directory_iterator(l.dir.path()))
      after.insert(e.path().filename().string());
    EXPECT_EQ(after, std::set<std::string>{"pelta"}) << "something was created";
  }
}

TEST(InjectedFaultTest, AFailedBackupOrReportLeavesNothingOrNamesWhatWasLeft) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  struct Case {
    const char* what;
    std::vector<std::string> args;  // {dir} stands for the folder
    Fault fault;
    std::string left;  // the file the message names as left behind; empty: nothing is left
  };
  const Case cases[] = {
      // The copy is made under a temporary name beside the backup's, then named.
      {"a backup whose first write fails",
       {"--backup={dir}/copy.db"},
       {.calls = "write", .paths = {"/copy.db.incomplete-"}, .nth = 1},
       ""},
      {"a backup that cannot be given its name",
       {"--backup={dir}/copy.db"},
       {.calls = "rename", .paths = {"/copy.db"}, .nth = 1},
       ""},
      {"a backup whose pages cannot be written, nor anything removed",
       {"--backup={dir}/copy.db"},
       {.calls = "write,unlink",
        .paths = {"/copy.db"},
        .nth = 1,
        .error = ENOSPC,
        .for_good = true},
       "/copy.db"},
      // The report is written under a short name of the program's own beside it, then renamed.
      {"a report that cannot be made durable",
       {"--report", "{dir}/report.csv"},
       {.calls = "fsync", .paths = {"/.pelta2velune-"}, .nth = 1},
       ""},
      // The first unlink is that of the file made beside the report to see that one can be.
      {"a report that cannot be made durable, nor removed",
       {"--report", "{dir}/report.csv"},
       {.calls = "fsync,unlink",
        .paths = {"/.pelta2velune-"},
        .nth = 2,
        .error = ENOSPC,
        .for_good = true},
       "/.pelta2velune-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l;
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      if (const std::size_t at = arg.find("{dir}"); at != std::string::npos)
        arg.replace(at, 5, l.dir.str());
      args.push_back(arg);
    }
    ProgramResult r = l.run(args, c.fault);
    EXPECT_EQ(r.exit_status, 101) << r.err;
    std::set<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(l.dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("copy.db") || name.starts_with("report.csv") ||
          name.starts_with(".pelta2velune-"))
        left.insert(name);
    }
    if (c.left.empty()) {
      EXPECT_TRUE(left.empty()) << *left.begin() << " was left";
    } else {
      ASSERT_FALSE(left.empty());
      for (const std::string& name : left) {
        const std::string path = l.dir.str() + "/" + name;
        EXPECT_TRUE(path.find(c.left) != std::string::npos) << path;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      }
    }
  }
}

// A player closes the window, or the power goes, while the backup is copied: whatever is left,
// nothing has the backup's name unless it is the whole, checked copy, and the next run makes its
// backup as if nothing had happened.
TEST(InjectedFaultTest, ABackupStoppedWhileItIsCopiedLeavesNoFileUnderItsName) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  struct Case {
    const char* what;
    std::string backup;  // the option
    Fault stop;
  };
  const std::string copy = "/copy.db.incomplete-";
  const std::vector<Case> cases = {
      {"at the first write of the copy",
       "--backup={dir}/copy.db",
       {.calls = "write", .paths = {copy}, .nth = 1, .kill = true}},
      {"at the third write of the copy",
       "--backup={dir}/copy.db",
       {.calls = "write", .paths = {copy}, .nth = 3, .kill = true}},
      {"at the sync of the copy",
       "--backup={dir}/copy.db",
       {.calls = "fsync", .paths = {copy}, .nth = 1, .kill = true}},
      {"as the copy is named",
       "--backup={dir}/copy.db",
       {.calls = "rename", .paths = {"/copy.db"}, .nth = 1, .kill = true}},
      {"a default name, at the first write",
       "--backup",
       {.calls = "write", .paths = {".db.incomplete-"}, .nth = 1, .kill = true}},
  };
  const std::regex backup_name(R"((copy|velune\.backup-\d{8}T\d{6}Z(-\d+)?)\.db)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library l;
    exec_sql(l.db, "INSERT INTO Scores(score, chart_hash) VALUES(7, 'there before')");
    std::string option = c.backup;
    if (const std::size_t at = option.find("{dir}"); at != std::string::npos)
      option.replace(at, 5, l.dir.str());
    ProgramResult r = l.run({option, "--atomic"}, c.stop);
    ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
    std::set<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(l.dir.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(std::regex_match(name, backup_name)) << name;
      if (name != "velune.db" && name != "pelta") left.insert(name);
    }
    // What is left says what it is.
    ASSERT_FALSE(left.empty());
    for (const std::string& name : left)
      EXPECT_NE(name.find(".db.incomplete-"), std::string::npos) << name;
    EXPECT_EQ(scores_in(l.db), std::vector<std::string>{"7"});

    r = l.run({option, "--atomic"}, {});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::smatch made;
    ASSERT_TRUE(std::regex_search(r.out, made, std::regex("^Backed up the database to (.*)\n")));
    EXPECT_EQ(scores_in(made[1].str()), std::vector<std::string>{"7"});
    EXPECT_EQ(query_text(made[1].str(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scores_in(l.db), (std::vector<std::string>{"1", "2", "7"}));
  }
}

TEST(InjectedFaultTest, AfterAFailedCommitTheMessageSaysWhatTheDatabaseHolds) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  // The sync of the write-ahead log fails during COMMIT: the frames of the import are in the log
  // already. Once, the disk then recovers; for good, nothing can be examined afterwards.
  for (const bool for_good : {false, true}) {
    SCOPED_TRACE(for_good ? "for good" : "once");
    Library l;
    exec_sql(l.db, "PRAGMA journal_mode=wal");
    exec_sql(l.db, "INSERT INTO Scores(score, chart_hash) VALUES(7, 'there before')");
    ProgramResult r = l.run({"--atomic"}, {.calls = "fsync",
                                           .paths = {"/velune.db-wal"},
                                           .nth = 1,
                                           .error = for_good ? ENOSPC : EIO,
                                           .for_good = for_good});
    EXPECT_EQ(r.exit_status, 101) << r.err;
    EXPECT_NE(r.first_err_line().find("SQLITE_IOERR"), std::string::npos) << r.err;
    const std::vector<std::string> scores = scores_in(l.db);
    const std::vector<std::string> none = {"7"}, all = {"1", "2", "7"};
    if (r.err.find(kRolledBackText) != std::string::npos) {
      EXPECT_EQ(scores, none);
    } else if (r.err.find(kWrittenAfterAllText) != std::string::npos) {
      EXPECT_EQ(scores, all);
    } else {
      EXPECT_NE(r.err.find(kCommitUnknownText), std::string::npos) << r.err;
      EXPECT_TRUE(scores == none || scores == all);
    }
  }
}

}  // namespace
}  // namespace pelta::test
