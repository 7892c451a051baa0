// The reading pipeline changes nothing a run leaves or says: the same installation imported with
// the threads that read ahead and with every file read at the run's turn gives the same rows, the
// same output, the same failures with the same diagnostics, on both systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "pelta_tree.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "velune_db.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "fault_injection.hpp"
#endif

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

// With no threads to read ahead, the program reads every file at the run's turn.
const std::vector<std::pair<std::string, std::string>> kWithoutPipeline = {
    {"PELTA2VELUNE_READERS", "0"}};

struct Variant {
  const char* what;
  std::uint64_t seed;
  // Changes the tree after it is made; gets its jobs in walk order.
  std::function<void(const std::string& root, const std::vector<ImportJob>& jobs,
                     std::mt19937_64& random)>
      change;
};

std::size_t pick(std::mt19937_64& random, std::size_t from, std::size_t to) {
  return std::uniform_int_distribution<std::size_t>(from, to - 1)(random);
}

const Variant kVariants[] = {
    {"as made", 11, [](const std::string&, const std::vector<ImportJob>&, std::mt19937_64&) {}},
    {"charts that are a folder, empty, a link to another chart", 12,
     [](const std::string&, const std::vector<ImportJob>& jobs, std::mt19937_64& random) {
       for (int i = 0; i < 6; ++i) {
         const ImportJob& job = jobs[pick(random, 0, jobs.size())];
         fs::remove(job.chart_path);
         switch (i % 3) {
           case 0:
             fs::create_directories(job.chart_path);
             break;
           case 1:
             write_file(job.chart_path, "");
             break;
           default:
#ifdef _WIN32
             // What Wine shows as a link is never a file: a second name of the same file is.
             fs::create_hard_link(jobs.front().chart_path, job.chart_path);
#else
             fs::create_symlink(jobs.front().chart_path, job.chart_path);
#endif
         }
       }
     }},
    {"a malformed line late in the walk", 13,
     [](const std::string&, const std::vector<ImportJob>& jobs, std::mt19937_64& random) {
       const ImportJob& job = jobs[pick(random, jobs.size() * 3 / 4, jobs.size())];
       write_file(job.score_path,
                  read_file(job.score_path) + "normal,normal,normal,on,on,on=12,0,0,x,\n");
     }},
    {"a score file that is a folder", 14,
     [](const std::string&, const std::vector<ImportJob>& jobs, std::mt19937_64& random) {
       const ImportJob& job = jobs[pick(random, jobs.size() / 2, jobs.size())];
       fs::remove(job.score_path);
       fs::create_directories(job.score_path);
     }},
};

struct ImportRun {
  ProgramResult result;
  std::vector<std::string> rows;
};

// The texts after the progress line, with the time a dry run's summary gives (the clock's) left
// out.
std::string without_time(const std::string& after) {
  static const std::regex kTime("\n  Time: +[0-9.]+ s\n");
  return std::regex_replace(after, kTime, "\n  Time: (the clock's)\n");
}

// Both runs said and left the same, progress drawings aside, whose rates are the clock's.
void expect_same(const ImportRun& ahead, const ImportRun& alone) {
  EXPECT_EQ(ahead.result.exit_status, alone.result.exit_status) << ahead.result.err;
  EXPECT_EQ(ahead.result.err, alone.result.err);
  EXPECT_EQ(ahead.rows, alone.rows);
  const Transcript a = split_transcript(ahead.result.out);
  const Transcript b = split_transcript(alone.result.out);
  EXPECT_EQ(a.before, b.before);
  EXPECT_EQ(a.progress.size(), b.progress.size());
  EXPECT_EQ(without_time(a.after), without_time(b.after));
}

TEST(ReadingPipelineRunTest, RowsOutputAndFailuresAreTheSameWithAndWithoutThePipeline) {
  TempDir dir;
  std::vector<std::string> roots;
  for (const Variant& v : kVariants) {
    const std::string root = dir.str() + "/pelta" + std::to_string(roots.size());
    PeltaTreeOptions options;
    options.score_files = 150;
    options.seed = v.seed;
    options.min_chart_bytes = 0;
    options.max_chart_bytes = 70000;
    make_pelta_tree(root, options);
    std::mt19937_64 random(v.seed);
    v.change(root, discover_jobs(root).jobs, random);
    roots.push_back(root);
  }

  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--atomic"}}) {
      SCOPED_TRACE(std::string(kVariants[i].what) + (args.empty() ? "" : ", --atomic"));
      auto run = [&](const std::vector<std::pair<std::string, std::string>>& env,
                     const std::string& name) {
        const std::string db =
            dir.str() + "/" + name + std::to_string(i) + "-" + std::to_string(args.size()) + ".db";
        make_velune_db(db);
        exec_sql(db, "PRAGMA journal_mode=wal");  // a commit per row, but a quick one
        std::vector<std::string> all = args;
        if (!args.empty()) all.insert(all.end(), {"--pelta", roots[i], "--db", db});
        ImportRun r{
            run_program(
                {.args = all, .input = args.empty() ? answers(roots[i], db) : "\n", .env = env}),
            {}};
        r.rows = score_rows(db);
        return r;
      };
      const ImportRun alone = run(kWithoutPipeline, "alone");
      const ImportRun ahead = run({}, "ahead");
      expect_same(ahead, alone);
      if (i == 0) {
        EXPECT_EQ(ahead.result.exit_status, 0);
        EXPECT_GT(ahead.rows.size(), 100u);
      } else if (i >= 2) {
        EXPECT_EQ(ahead.result.exit_status, 101);
      }
    }
  }
}

#ifndef _WIN32

// Imports root into a fresh database (WAL: a commit per row, but a quick one) with the
// environment and launcher given, once read alone and once with the threads.
struct BothWays {
  ImportRun alone;
  ImportRun ahead;
};
BothWays import_both(const std::string& dir, const std::string& root,
                     const std::vector<std::string>& options,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     const std::vector<std::string>& launcher = {}) {
  auto run = [&](std::vector<std::pair<std::string, std::string>> with, const std::string& name) {
    const std::string db = dir + "/" + name + ".db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db + suffix);
    make_velune_db(db);
    exec_sql(db, "PRAGMA journal_mode=wal");
    std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait"};
    args.insert(args.end(), options.begin(), options.end());
    with.insert(with.end(), env.begin(), env.end());
    ImportRun r{run_program({.args = args, .env = with, .launcher = launcher}), {}};
    r.rows = score_rows(db);
    return r;
  };
  BothWays both{run(kWithoutPipeline, "alone"), {}};
  both.ahead = run({}, "ahead");
  return both;
}

// A file that fails every time it is opened, looked at or read fails the same way whoever reads
// it: the run ends, or lists the chart, at the same job with the same text.
TEST(ReadingPipelineRunTest, AFileThatCannotBeReadFailsAtTheSameJobWithTheSameText) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 60;
  options.seed = 21;
  make_pelta_tree(root, options);
  const std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  // A job in the middle whose chart exists.
  std::size_t middle = jobs.size() / 2;
  while (!fs::exists(jobs[middle].chart_path)) ++middle;
  const ImportJob& job = jobs[middle];

  struct Case {
    const char* calls;
    std::string path;
  };
  const Case cases[] = {
      {"open", job.chart_path}, {"read", job.chart_path}, {"stat", job.chart_path},
      {"open", job.score_path}, {"read", job.score_path}, {"stat", job.score_path},
  };
  for (const Case& c : cases) {
    for (const char* way : {"", "--atomic", "--dry-run"}) {
      SCOPED_TRACE(std::string(c.calls) + " " + c.path + " " + way);
      std::vector<std::string> args;
      if (*way) args.emplace_back(way);
      const BothWays both = import_both(
          dir.str(), root, args,
          fault_environment(
              {.calls = c.calls, .paths = {c.path}, .nth = 1, .error = EIO, .for_good = true}));
      const ImportRun& alone = both.alone;
      const ImportRun& ahead = both.ahead;
      expect_same(ahead, alone);
      // The fault did strike: the run does not end as a faultless one would.
      EXPECT_TRUE(alone.result.exit_status != 0 ||
                  alone.result.out.find(c.path) != std::string::npos ||
                  alone.result.err.find(c.path) != std::string::npos)
          << alone.result.out << alone.result.err;
    }
  }
}

// A disk that fails a read part-way through a file: the run meets the same bytes and the same
// error at the same line whoever read the file, since the threads read in the run's own pieces
// (8 KiB of a score file; of a chart, its size and a byte more, at least 64 KiB).
TEST(ReadingPipelineRunTest, AReadThatFailsPartWayFailsAtTheSameLine) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 30;
  options.seed = 31;
  options.min_lines = 40;  // score files of 3 to 20 KiB: most of them more than one read
  options.max_lines = 300;
  options.min_chart_bytes = 4 << 10;
  options.max_chart_bytes = 100 << 10;
  make_pelta_tree(root, options);
  // A late job whose score file is long.
  const std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  std::size_t late = jobs.size() * 3 / 4;
  while (!fs::exists(jobs[late].chart_path)) ++late;
  std::string lines = read_file(jobs[late].score_path);
  while (lines.size() < (40 << 10)) lines += "normal,normal,normal,on,on,on=900,1,0,75.5\r\n";
  write_file(jobs[late].score_path, lines);

  struct Case {
    const char* what;
    Fault fault;
    bool rows_before;  // the run alone inserts rows of the file before the failed read
  };
  const Case cases[] = {
      {"each score file's second read fails",
       {.calls = "read", .paths = {root + "/score/"}, .nth = 2, .each_file = true},
       true},
      {"reads of score files past 8 KiB fail (direct I/O)",
       {.calls = "read", .paths = {root + "/score/"}, .from_byte = 8 << 10},
       true},
      {"reads of a late job's score file past 30 KiB fail",
       {.calls = "read", .paths = {jobs[late].score_path}, .from_byte = 30 << 10},
       true},
      {"reads of charts past 80 KiB fail",
       {.calls = "read", .paths = {root + "/songs/"}, .from_byte = 80 << 10},
       false},
      {"each chart's second read, after all of its bytes, fails",
       {.calls = "read", .paths = {root + "/songs/"}, .nth = 2, .each_file = true},
       false},
  };
  for (const Case& c : cases) {
    for (const char* way : {"", "--atomic", "--dry-run"}) {
      SCOPED_TRACE(std::string(c.what) + " " + way);
      std::vector<std::string> args;
      if (*way) args.emplace_back(way);
      const BothWays both = import_both(dir.str(), root, args, fault_environment(c.fault));
      expect_same(both.ahead, both.alone);
      // The fault did strike, and where the run alone meets it part-way through a score file,
      // the lines before it went in.
      EXPECT_NE(both.alone.result.exit_status, 0) << both.alone.result.out;
      if (c.rows_before && !*way) {
        EXPECT_NE(both.alone.result.err.find("note: in line "), std::string::npos);
        EXPECT_EQ(both.alone.result.err.find("note: in line 1 of"), std::string::npos);
        EXPECT_FALSE(both.alone.rows.empty());
      }
    }
  }
}

// The threads take an eighth of the address space left under a limit (ulimit -v) when the run
// begins, and allocate from the process's own heap: a run that fits the limit alone fits it with
// them; one that does not ends on its own two-line diagnostic either way, never in terminate.
TEST(ReadingPipelineRunTest, AnAddressSpaceLimitEndsTheRunAsWithoutThreads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any such limit";
#endif
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 60;
  options.seed = 41;
  make_pelta_tree(root, options);
  // Large charts among small ones, as a library of long songs has.
  const std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  for (std::size_t k = 0; k < 6; ++k) {
    const ImportJob& job = jobs[k * jobs.size() / 6 + 1];
    write_file(job.chart_path, std::string((k % 2 == 0 ? 3 : 9) << 20, static_cast<char>('a' + k)));
  }
  const auto limited = [](std::size_t mib) {
    return std::vector<std::string>{
        "bash", "-c", "ulimit -v " + std::to_string(mib << 10) + " && exec \"$@\"", "bash"};
  };
  const auto alone_fits = [&](std::size_t mib) {
    return import_both(dir.str(), root, {"--atomic"}, {}, limited(mib)).alone.result.exit_status ==
           0;
  };
  // The least limit, to a MiB, under which the run alone imports everything.
  std::size_t fails = 8;
  std::size_t fits = 1024;
  ASSERT_TRUE(alone_fits(fits));
  while (fits - fails > 1) {
    const std::size_t middle = (fails + fits) / 2;
    (alone_fits(middle) ? fits : fails) = middle;
  }
  for (std::size_t more : {1u, 2u, 4u, 16u, 64u, 400u}) {
    for (const char* way : {"--atomic", "--dry-run"}) {
      SCOPED_TRACE(std::to_string(fits + more) + " MiB " + way);
      const BothWays both = import_both(dir.str(), root, {way}, {}, limited(fits + more));
      expect_same(both.ahead, both.alone);
      EXPECT_EQ(both.alone.result.exit_status, 0) << both.alone.result.err;
    }
  }
  for (std::size_t less : {1u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(fits - less) + " MiB");
    const ProgramResult ahead =
        import_both(dir.str(), root, {"--atomic"}, {}, limited(fits - less)).ahead.result;
    EXPECT_EQ(ahead.signal, 0);
    if (ahead.exit_status != 0) {
      EXPECT_EQ(ahead.exit_status, 101) << ahead.err;
      EXPECT_NE(ahead.err.find("thread 'main' panicked at '"), std::string::npos) << ahead.err;
    }
  }
}

// Descriptors the caller left open count against the limit on open files (ulimit -n): the
// threads take an eighth of those still free, so the run keeps what it needs.
TEST(ReadingPipelineRunTest, DescriptorsInheritedFromTheCallerLeaveTheRunWhatItNeeds) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 80;
  options.seed = 51;
  make_pelta_tree(root, options);
  constexpr int kLimit = 64;
  for (int free : {5, 8, 16, 40, 61}) {
    // The caller holds every descriptor from 3 up to the free ones, as a shell that opened them
    // for itself would pass them on.
    const std::vector<std::string> launcher = {
        "bash", "-c",
        "ulimit -n " + std::to_string(kLimit) + " && for ((fd = 3; fd < " +
            std::to_string(kLimit - free) + "; ++fd)); do eval \"exec $fd</dev/null\"; done" +
            " && exec \"$@\"",
        "bash"};
    for (const char* way : {"", "--atomic", "--dry-run"}) {
      SCOPED_TRACE(std::to_string(free) + " free " + way);
      std::vector<std::string> args;
      if (*way) args.emplace_back(way);
      const BothWays both = import_both(dir.str(), root, args, {}, launcher);
      expect_same(both.ahead, both.alone);
      if (free >= 16) {
        EXPECT_EQ(both.alone.result.exit_status, 0) << both.alone.result.err;
      }
    }
  }
}

// A lease on a file, as a file server or a sync client takes one: every open of the file by
// another process waits until the holder lets go. When it is asked to, the holder finishes its
// own writing (bytes given, and a time of its own, so that every run meets the same file) and
// then lets go, as such a program does.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, std::string written)
      : path_(path), written_(std::move(written)) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The notice goes out as a signal that nobody here minds (the default, SIGIO, would end
    // the test); the holder asks the lease itself whether a notice is out.
    if (fd_ < 0 || fcntl(fd_, F_SETSIG, SIGURG) != 0 || fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
      why_not_ = std::string("no lease on ") + path + ": " + std::strerror(errno);
      return;
    }
    holding_ = std::thread([this] { hold(); });
  }
  ~LeaseHolder() {
    if (holding_.joinable()) holding_.join();
    if (fd_ >= 0) close(fd_);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Why no lease could be taken (the file system or the user's rights); empty when one was.
  const std::string& why_not() const { return why_not_; }
  // Waits until the holder let go; true when somebody asked it to.
  bool asked() {
    if (holding_.joinable()) holding_.join();
    return asked_;
  }

 private:
  void hold() {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    // The lease reads F_UNLCK once another open asks for it: that open waits meanwhile.
    while (fcntl(fd_, F_GETLEASE) == F_WRLCK && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asked_ = fcntl(fd_, F_GETLEASE) != F_WRLCK;
    if (asked_) {
      EXPECT_EQ(pwrite(fd_, written_.data(), written_.size(), 0),
                static_cast<ssize_t>(written_.size()));
      EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(written_.size())), 0);
      const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      EXPECT_EQ(futimens(fd_, times), 0);
    }
    fcntl(fd_, F_SETLEASE, F_UNLCK);
  }

  std::string path_;
  std::string written_;
  int fd_ = -1;
  std::string why_not_;
  bool asked_ = false;
  std::thread holding_;
};

// A chart and a score file held by leases: the run's own open waits until each holder lets go,
// and so do the threads, which open files as the run does; a lease is never taken for a failure
// (with threads it was: the chart listed as not opened, the run ended at the score file).
TEST(ReadingPipelineRunTest, AFileHeldByALeaseIsWaitedForAsWithoutThreads) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 40;
  options.seed = 61;
  options.missing_charts = 0;
  make_pelta_tree(root, options);
  const std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  const ImportJob& chart_job = jobs[jobs.size() / 3];
  const ImportJob& score_job = jobs[jobs.size() * 2 / 3];
  const std::string chart = read_file(chart_job.chart_path);
  const std::string score = read_file(score_job.score_path);
  for (const char* way : {"", "--atomic"}) {
    SCOPED_TRACE(*way ? way : "no option");
    std::vector<std::string> args;
    if (*way) args.emplace_back(way);
    ImportRun runs[2];
    for (const bool ahead : {false, true}) {
      // The files as they were before the holders wrote them; no other descriptor of them open.
      write_file(chart_job.chart_path, chart);
      write_file(score_job.score_path, score);
      LeaseHolder chart_lease(chart_job.chart_path, "the chart as the sync client left it");
      LeaseHolder score_lease(score_job.score_path,
                              score + "normal,normal,normal,on,on,on=777,0,0,77\n");
      if (!chart_lease.why_not().empty() || !score_lease.why_not().empty())
        GTEST_SKIP() << chart_lease.why_not() << score_lease.why_not();
      const std::string db = dir.str() + (ahead ? "/ahead.db" : "/alone.db");
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db + suffix);
      make_velune_db(db);
      exec_sql(db, "PRAGMA journal_mode=wal");
      std::vector<std::string> all = {"--pelta", root, "--db", db, "--no-wait"};
      all.insert(all.end(), args.begin(), args.end());
      runs[ahead].result = run_program(
          {.args = all, .env = ahead ? decltype(kWithoutPipeline){} : kWithoutPipeline});
      runs[ahead].rows = score_rows(db);
      EXPECT_TRUE(chart_lease.asked());
      EXPECT_TRUE(score_lease.asked());
    }
    expect_same(runs[1], runs[0]);
    EXPECT_EQ(runs[0].result.exit_status, 0) << runs[0].result.err;
    // Every chart was opened, and the line the holder wrote went in.
    EXPECT_EQ(split_transcript(runs[0].result.out).after,
              "\nDone\nThe importer was unable to open the following charts:\n");
    EXPECT_EQ(std::count_if(runs[0].rows.begin(), runs[0].rows.end(),
                            [](const std::string& row) { return row.starts_with("777|"); }),
              1);
  }
}

// The memory group (version 1) or the group (version 2) this process is in, as a folder it may
// make groups in with a memory limit of their own; nothing where it may not.
std::optional<std::string> memory_group_for_children(std::string& why_not) {
  const std::string groups = read_file("/proc/self/cgroup");
  std::istringstream lines(groups);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::string folder;
    if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      folder = "/sys/fs/cgroup/memory" + path;
      if (!fs::exists(folder + "/memory.limit_in_bytes")) continue;
    } else if (controllers.empty() && line.starts_with("0:")) {
      // Version 2 lets a group below this one limit memory only where the memory controller is
      // handed down, which a group that holds processes cannot do.
      for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        const std::string candidate = mount + path;
        if (fs::exists(candidate + "/cgroup.subtree_control") &&
            read_file(candidate + "/cgroup.subtree_control").find("memory") != std::string::npos)
          folder = candidate;
      }
      if (folder.empty()) {
        why_not +=
            "version 2: the memory controller is not handed down to groups below this "
            "one; ";
        continue;
      }
    } else {
      continue;
    }
    std::error_code error;
    const std::string probe = folder + "/pelta2velune-probe-" + std::to_string(getpid());
    if (!fs::create_directory(probe, error)) {
      why_not += "no group can be made in " + folder + ": " + error.message() + "; ";
      continue;
    }
    fs::remove(probe, error);
    return folder;
  }
  if (why_not.empty()) why_not = "this process is in no memory control group";
  return std::nullopt;
}

// A memory limit of the container or service (a control group's, not a ulimit): under a limit
// the run alone fits, the run with threads fits too, where before the threads took what the
// kernel then missed, and it killed the import without a word.
TEST(ReadingPipelineRunTest, AControlGroupMemoryLimitIsKeptAsWithoutThreads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory would be the most of what is counted";
#endif
  std::string why_not;
  const std::optional<std::string> parent = memory_group_for_children(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  const bool version_1 = fs::exists(*parent + "/memory.limit_in_bytes");
  const std::string group = *parent + "/pelta2velune-test-" + std::to_string(getpid());
  fs::create_directory(group);
  struct Removed {
    std::string group;
    ~Removed() {
      std::error_code error;
      fs::remove(group, error);
    }
  } removed{group};

  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 60;
  options.seed = 71;
  make_pelta_tree(root, options);
  const std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  for (std::size_t k = 0; k < 6; ++k) {
    const ImportJob& job = jobs[k * jobs.size() / 6 + 1];
    write_file(job.chart_path, std::string((k % 2 == 0 ? 3 : 9) << 20, static_cast<char>('a' + k)));
  }
  // Everything read once before, so that no run pays for the files' pages in its group.
  for (const ImportJob& job : jobs) {
    if (fs::exists(job.chart_path)) (void)read_file(job.chart_path);
    (void)read_file(job.score_path);
  }
  const std::vector<std::string> launcher = {"bash", "-c",
                                             "echo $$ >\"$0\"/cgroup.procs && exec \"$@\"", group};
  const auto limit = [&](std::size_t mib) {
    write_file(group + (version_1 ? "/memory.limit_in_bytes" : "/memory.max"),
               std::to_string(mib << 20));
  };
  const auto alone_fits = [&](std::size_t mib) {
    limit(mib);
    const ProgramResult alone =
        import_both(dir.str(), root, {"--atomic"}, {}, launcher).alone.result;
    return alone.exit_status == 0;
  };
  // The least limit, to a MiB, under which the run alone imports everything.
  std::size_t fails = 4;
  std::size_t fits = 256;
  ASSERT_TRUE(alone_fits(fits));
  while (fits - fails > 1) {
    const std::size_t middle = (fails + fits) / 2;
    (alone_fits(middle) ? fits : fails) = middle;
  }
  for (std::size_t more : {2u, 4u, 8u, 16u, 64u}) {
    SCOPED_TRACE(std::to_string(fits + more) + " MiB");
    limit(fits + more);
    const BothWays both = import_both(dir.str(), root, {"--atomic"}, {}, launcher);
    EXPECT_EQ(both.alone.result.exit_status, 0) << both.alone.result.err;
    EXPECT_EQ(both.ahead.result.signal, 0) << "killed: over the group's limit";
    expect_same(both.ahead, both.alone);
  }
}

#endif  // _WIN32

// PELTA2VELUNE_READERS is a whole number of threads or nothing at all: anything else stops the
// run before anything is opened, naming the variable, rather than quietly reading ahead where
// the player asked for no threads.
TEST(ReadingPipelineRunTest, ReadersThatAreNoWholeNumberAreAUsageError) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  PeltaTreeOptions options;
  options.score_files = 20;
  make_pelta_tree(root, options);
  const std::string db = dir.str() + "/v.db";
  make_velune_db(db);
  const std::string before = read_file(db);
  for (const char* value : {"abc", "-1", "0 ", " 0", "4x", "+2", "1.5", "0x10"}) {
    SCOPED_TRACE(value);
    const ProgramResult r = run_program({.args = {"--pelta", root, "--db", db, "--no-wait"},
                                         .env = {{"PELTA2VELUNE_READERS", value}}});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "pelta2velune: PELTA2VELUNE_READERS is '" + std::string(value) +
                  "', not a whole number from 0 up (the threads that read ahead; 0: none)\n");
    EXPECT_EQ(read_file(db), before);
  }
  // Digits alone, any number of them, and an empty value (as if unset) are taken.
  for (const char* value : {"", "0", "007", "1", "99999999999999999999999999"}) {
    SCOPED_TRACE(value);
    const ProgramResult r =
        run_program({.args = {"--pelta", root, "--db", db, "--no-wait", "--dry-run"},
                     .env = {{"PELTA2VELUNE_READERS", value}}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
}

}  // namespace
}  // namespace pelta::test
