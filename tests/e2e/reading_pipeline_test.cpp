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
      auto run = [&](std::vector<std::pair<std::string, std::string>> env,
                     const std::string& name) {
        const std::string db = dir.str() + "/" + name + ".db";
        fs::remove(db);
        fs::remove(db + "-wal");
        fs::remove(db + "-shm");
        make_velune_db(db);
        exec_sql(db, "PRAGMA journal_mode=wal");
        std::vector<std::string> args = {"--pelta", root, "--db", db, "--no-wait"};
        if (*way) args.emplace_back(way);
        const std::vector<std::pair<std::string, std::string>> faults = fault_environment(
            {.calls = c.calls, .paths = {c.path}, .nth = 1, .error = EIO, .for_good = true});
        env.insert(env.end(), faults.begin(), faults.end());
        ImportRun r{run_program({.args = args, .env = env}), {}};
        r.rows = score_rows(db);
        return r;
      };
      const ImportRun alone = run(kWithoutPipeline, "alone");
      const ImportRun ahead = run({}, "ahead");
      expect_same(ahead, alone);
      // The fault did strike: the run does not end as a faultless one would.
      EXPECT_TRUE(alone.result.exit_status != 0 ||
                  alone.result.out.find(c.path) != std::string::npos ||
                  alone.result.err.find(c.path) != std::string::npos)
          << alone.result.out << alone.result.err;
    }
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace pelta::test
