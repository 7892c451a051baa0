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
