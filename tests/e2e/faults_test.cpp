// The built program under faults: a database locked by another process, a kill at any moment, a
// full or failing disk. Whatever happens, the rows committed before stay, and the database is
// never left damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "chart_identity.hpp"
#include "discovery.hpp"
#include "fifo.hpp"
#include "pelta_tree.hpp"
#include "program.hpp"
#include "run_end.hpp"
#include "score_db.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

using std::chrono::steady_clock;
namespace fs = std::filesystem;

// A run that takes longer than this is taken to hang; it is killed and the test fails.
constexpr auto kHang = std::chrono::seconds(60);

ProgramResult run_bounded(ProgramRun run) {
  run.kill_after = kHang;
  ProgramResult r = run_program(run);
  EXPECT_FALSE(r.killed) << "the program did not end within " << kHang.count() << " s";
  EXPECT_EQ(r.signal, 0) << r.err;
  return r;
}

// The run ended with status 101 and the insert's SQLite error as its diagnostic, whose second
// line names the database and, where there is one, what to do.
void expect_insert_failure(const ProgramResult& r, const SqliteError& error, const std::string& db,
                           const std::string& hint) {
  EXPECT_EQ(r.exit_status, 101) << r.err;
  const std::string message = std::string(kUnwrapErrorText) + ": " + error.diagnostic();
  const std::string head = "thread 'main' panicked at '" + message + "', src/import_run.cpp:";
  EXPECT_TRUE(r.first_err_line().starts_with(head)) << r.err << "\nexpected: " << head;
  const std::string note = "note: in the database " + db + "; " +
                           (hint.empty() ? "" : hint + "; ") +
                           "set PELTA2VELUNE_BACKTRACE=1 to display a backtrace\n";
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), note);
}

void expect_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  ASSERT_LE(part.size(), whole.size());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()))
      << "the rows are not the first " << part.size() << " rows of the complete run";
}

std::string fresh_db(const std::string& path, const std::string& journal_mode = "delete") {
  make_velune_db(path);
  exec_sql(path, "PRAGMA journal_mode=" + journal_mode);
  return path;
}

// A small installation that makes a few hundred rows; charts of a few KiB.
PeltaTree small_tree(const std::string& root, std::size_t score_files) {
  PeltaTreeOptions options;
  options.score_files = score_files;
  options.min_chart_bytes = 512;
  options.max_chart_bytes = 4096;
  options.min_lines = 2;
  options.max_lines = 4;
  return make_pelta_tree(root, options);
}

TEST(FaultTest, AWriteLockOfAnotherProcessMakesTheInsertWaitFiveSecondsThenEndsTheRunWithBusy) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  dir.write("pelta/songs/pack/song/chart.ptc", "chart");
  dir.mkdir("pelta/score/pack/song");
  // The score file is a fifo, so this test decides when each line arrives: two rows go in, then
  // the database is locked, then the third line comes.
  const std::string score = root + "/score/pack/song/chart.pts";
  ASSERT_EQ(mkfifo(score.c_str(), 0644), 0) << std::strerror(errno);
  const std::string db = fresh_db(dir.str() + "/velune.db");

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  steady_clock::time_point locked_at{};
  std::thread feeder([&] {
    const auto deadline = steady_clock::now() + kHang;
    const int fd = open_fifo_for_writing(score, deadline);
    if (fd < 0) {
      ADD_FAILURE() << "the program never opened the score file within " << kHang.count() << " s";
      return;
    }
    EXPECT_TRUE(write_all(fd,
                          "normal,normal,normal,on,on,on=1,0,0,10\n"
                          "hard,normal,normal,on,on,on=2,5,0,20\n"));
    bool two_rows = false;
    while (!(two_rows = query_text(db, "SELECT count(*) FROM Scores") == "2") &&
           steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (two_rows) {
      EXPECT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(holder);
      locked_at = steady_clock::now();
      EXPECT_TRUE(write_all(fd, "normal,normal,normal,on,on,on=3,0,0,30\n"));
    } else {
      ADD_FAILURE() << "the first two rows were not committed within " << kHang.count() << " s";
    }
    close(fd);
  });
  ProgramResult r = run_bounded({.input = answers(root, db)});
  const auto ended = steady_clock::now();
  feeder.join();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  expect_insert_failure(
      r, SqliteError{SQLITE_BUSY, "database is locked"}, db,
      "close Velune (or any other program that has the database open) and run again");
  // The third insert waited out the busy timeout before it gave up.
  EXPECT_GE(ended - locked_at, std::chrono::milliseconds(4900));
  std::vector<std::string> rows = score_rows(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("1|0|0|1|0.1|0|''|")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("2|0|0|0|0.2|1|''|")) << rows[1];
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

// The number of rows in Scores as another connection sees it now; nothing while the program
// holds a lock that keeps readers out.
std::optional<std::size_t> committed_rows(sqlite3* reader) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(reader, "SELECT count(*) FROM Scores", -1, &statement, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  std::optional<std::size_t> count;
  if (sqlite3_step(statement) == SQLITE_ROW)
    count = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  return count;
}

// The chart of the last job (in walk order) that has one, turned into a fifo: a run opens it and
// waits there until someone writes the chart into it, so the test decides when the run may end.
struct HeldChart {
  std::size_t job;  // its index in the job list
  std::string path;
  std::string bytes;  // what to write into it, the chart as it was
  std::string hash;
};

HeldChart hold_last_chart(const std::string& root) {
  const std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  auto last = std::find_if(jobs.rbegin(), jobs.rend(), [](const ImportJob& job) {
    return fs::is_regular_file(job.chart_path);
  });
  if (last == jobs.rend()) throw std::runtime_error("no chart to hold in " + root);
  HeldChart held{static_cast<std::size_t>(jobs.rend() - last) - 1, last->chart_path,
                 read_file(last->chart_path), ""};
  auto chart = platform::open_for_reading(held.path);
  if (!chart) throw std::runtime_error("cannot read " + held.path);
  held.hash = chart_hash_of(*chart);
  fs::remove(held.path);
  if (mkfifo(held.path.c_str(), 0644) != 0)
    throw std::runtime_error("mkfifo failed: " + std::string(std::strerror(errno)));
  return held;
}

TEST(FaultTest, KillingTheImportAtAnyMomentLeavesAnIntactDatabaseWithAPrefixOfTheRows) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  const PeltaTree tree = small_tree(root, 60);
  // No run gets past the held chart until the test writes it: every kill below lands while rows
  // are still to come, however fast or slow the machine is.
  const HeldChart held = hold_last_chart(root);
  const std::string& held_chart = held.path;
  const std::string& chart_bytes = held.bytes;
  const std::string& held_hash = held.hash;

  for (std::string journal : {"delete", "wal"}) {
    SCOPED_TRACE("journal mode " + journal);
    const std::string complete_db = fresh_db(dir.str() + "/" + journal + "-complete.db", journal);
    std::thread feeder([&] {
      EXPECT_TRUE(feed_fifo(held_chart, chart_bytes, steady_clock::now() + kHang))
          << "the program never read " << held_chart << " within " << kHang.count() << " s";
    });
    ProgramResult complete = run_bounded({.input = answers(root, complete_db)});
    feeder.join();
    ASSERT_EQ(complete.exit_status, 0) << complete.err;
    const std::vector<std::string> whole = score_rows(complete_db);
    ASSERT_EQ(whole.size(), tree.imported_rows);
    // The rows of the held job (and of any job after it, whose chart is missing) come last.
    const std::size_t held_rows = static_cast<std::size_t>(std::count_if(
        whole.begin(), whole.end(),
        [&](const std::string& row) { return row.ends_with("'" + held_hash + "'"); }));
    ASSERT_GT(held_rows, 0u);
    const std::size_t reachable = whole.size() - held_rows;
    ASSERT_GT(reachable, 0u);

    // Each kill comes right after the k-th row has been committed, for k from fixed seeds: it
    // lands anywhere between that commit and the held chart, in the middle of a later insert,
    // a commit, a chart being hashed or a file being read.
    std::mt19937_64 random(journal == "wal" ? 7 : 11);
    std::uniform_int_distribution<std::size_t> moment(1, reachable);
    for (int run = 0; run < 8; ++run) {
      const std::size_t k = moment(random);
      SCOPED_TRACE("killed after row " + std::to_string(k) + " of " + std::to_string(reachable));
      const std::string db =
          fresh_db(dir.str() + "/" + journal + "-killed-" + std::to_string(run) + ".db", journal);
      sqlite3* reader = nullptr;
      ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      ProgramResult r = run_program(
          {.input = answers(root, db), .kill_after = kHang, .kill_when = [&](const ProgramResult&) {
             return committed_rows(reader).value_or(0) >= k;
           }});
      sqlite3_close(reader);
      ASSERT_TRUE(r.killed_on_cue)
          << "row " << k << " was never committed within " << kHang.count() << " s\n"
          << r.err;
      EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
      const std::vector<std::string> rows = score_rows(db);
      EXPECT_GE(rows.size(), k);
      EXPECT_LE(rows.size(), reachable);
      expect_prefix(rows, whole);
    }
  }
}

// The number of progress lines the program has drawn so far: one per job done.
std::size_t drawn_lines(const ProgramResult& so_far) {
  return static_cast<std::size_t>(std::count(so_far.out.begin(), so_far.out.end(), '\r'));
}

TEST(FaultTest, KillingAnAtomicImportAtAnyMomentLeavesAllOrNothing) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  const PeltaTree tree = small_tree(root, 40);
  const HeldChart held = hold_last_chart(root);
  ASSERT_GT(held.job, 0u);
  for (std::string journal : {"delete", "wal"}) {
    SCOPED_TRACE("journal mode " + journal);
    std::mt19937_64 random(journal == "wal" ? 5 : 3);
    std::uniform_int_distribution<std::size_t> moment(1, held.job);
    // Each kill comes once the k-th job's progress line is drawn. Held: the run waits at the
    // held chart, before its commit, so nothing may be written. At the end: the chart is
    // written and the kill waits for "Done" while the run waits for return, after its commit,
    // so everything must be there. Free: the chart is written and the kill may land anywhere,
    // the commit included: all or nothing.
    enum class When { Held, AtTheEnd, Free };
    for (auto [when, runs] : {std::pair{When::Held, 4}, {When::AtTheEnd, 1}, {When::Free, 4}}) {
      for (int run = 0; run < runs; ++run) {
        const std::size_t k = moment(random);
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(when)) + ", after job " +
                     std::to_string(k));
        const std::string db =
            fresh_db(dir.str() + "/" + journal + "-" + std::to_string(static_cast<int>(when)) +
                         "-" + std::to_string(run) + ".db",
                     journal);
        exec_sql(db, "INSERT INTO Scores(score, chart_hash) VALUES(1, 'there before')");
        std::thread feeder;
        if (when != When::Held)
          feeder = std::thread(feed_fifo, held.path, held.bytes, steady_clock::now() + kHang);
        ProgramResult r = run_program({.args = {"--pelta", root, "--db", db, "--atomic"},
                                       .keep_stdin_open = true,
                                       .kill_after = kHang,
                                       .kill_when = [&](const ProgramResult& so_far) {
                                         if (when == When::AtTheEnd)
                                           return so_far.out.find("Done\n") != std::string::npos;
                                         return drawn_lines(so_far) >= k;
                                       }});
        if (feeder.joinable()) {
          // A run killed before it opened the chart leaves nobody to read it: a reader of our
          // own lets the feeder finish (and is no harm when the run has read it already).
          const int fd = open(held.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          feeder.join();
          if (fd >= 0) close(fd);
        }
        ASSERT_TRUE(r.killed_on_cue) << r.err;
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
        const std::size_t rows = score_rows(db).size();
        switch (when) {
          case When::Held:
            EXPECT_EQ(rows, 1u);
            break;
          case When::AtTheEnd:
            EXPECT_EQ(rows, 1 + tree.imported_rows);
            break;
          case When::Free:
            EXPECT_TRUE(rows == 1 || rows == 1 + tree.imported_rows) << rows;
            break;
        }
      }
    }
  }
}

// Mounts a tmpfs of the given size for the life of this object; the mount lives in a mount
// namespace of this test process's own where that can be had, so that it disappears with the
// process whatever happens.
class Tmpfs {
 public:
  Tmpfs(const std::string& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    static const bool private_mounts =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    (void)private_mounts;
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
      error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (error_.empty()) umount2(where_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Why the mount failed; empty when it is mounted.
  const std::string& error() const { return error_; }

 private:
  std::string where_;
  std::string error_;
};

TEST(FaultTest, AFullDiskEndsTheRunWithSqliteFullAndKeepsTheRowsBefore) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  const PeltaTree tree = small_tree(root, 200);
  // Both databases on tmpfs: the complete run's on a roomy one, the other on one that fills up.
  Tmpfs roomy(dir.str() + "/roomy", "16m");
  Tmpfs tiny(dir.str() + "/tiny", "32k");
  if (!roomy.error().empty() || !tiny.error().empty()) {
    GTEST_SKIP() << "a full disk needs a small file system of its own, and mounting a tmpfs "
                    "failed here (unshare(CLONE_NEWNS), then mount -t tmpfs: "
                 << roomy.error() << tiny.error() << ")";
  }
  const std::string complete_db = fresh_db(dir.str() + "/roomy/velune.db");
  ProgramResult complete = run_bounded({.input = answers(root, complete_db)});
  ASSERT_EQ(complete.exit_status, 0) << complete.err;
  const std::vector<std::string> whole = score_rows(complete_db);
  ASSERT_EQ(whole.size(), tree.imported_rows);

  const std::string db = fresh_db(dir.str() + "/tiny/velune.db");
  ProgramResult r = run_bounded({.input = answers(root, db)});
  expect_insert_failure(r, SqliteError{SQLITE_FULL, "database or disk is full"}, db,
                        "free some space on the disk and run again");
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  const std::vector<std::string> rows = score_rows(db);
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), whole.size());
  expect_prefix(rows, whole);
}

TEST(FaultTest, AFailingWriteEndsTheRunWithAnIoErrorAndKeepsTheRowsBefore) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  const PeltaTree tree = small_tree(root, 60);
  const std::string complete_db = fresh_db(dir.str() + "/complete.db");
  ProgramResult complete = run_bounded({.input = answers(root, complete_db)});
  ASSERT_EQ(complete.exit_status, 0) << complete.err;
  const std::vector<std::string> whole = score_rows(complete_db);
  ASSERT_EQ(whole.size(), tree.imported_rows);

  // A file size limit makes the write that would grow a file past it fail with EFBIG (the
  // signal it would raise first is ignored, and an ignored signal stays ignored in the program).
  std::signal(SIGXFSZ, SIG_IGN);
  const std::string db = fresh_db(dir.str() + "/velune.db");
  ProgramResult r =
      run_bounded({.input = answers(root, db), .launcher = {"prlimit", "--fsize=20000", "--"}});
  std::signal(SIGXFSZ, SIG_DFL);
  expect_insert_failure(r, SqliteError{SQLITE_IOERR_WRITE, "disk I/O error"}, db, "");
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  const std::vector<std::string> rows = score_rows(db);
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), whole.size());
  expect_prefix(rows, whole);
}

}  // namespace
}  // namespace pelta::test
