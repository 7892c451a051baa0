// The program's read-ahead changes nothing a run leaves or says: the same installation imported
// with the worker that hashes charts ahead and without it gives the same rows, the same output,
// the same failures with the same diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "discovery.hpp"
#include "pelta_tree.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// With this few files allowed open the program leaves no room for the worker and reads alone.
const std::vector<std::string> kWithoutWorker = {"prlimit", "--nofile=24", "--"};

// The worker takes no hash of a file whose status changed less than this long ago.
constexpr auto kSettled = std::chrono::milliseconds(3500);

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
             fs::create_symlink(jobs.front().chart_path, job.chart_path);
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

TEST(ReadAheadRunTest, RowsOutputAndFailuresAreTheSameWithAndWithoutTheWorker) {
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
  // Old enough for the worker's hashes to be taken: a wait on the file system's clock, not on
  // how fast anything runs.
  std::this_thread::sleep_for(kSettled);

  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--atomic"}}) {
      SCOPED_TRACE(std::string(kVariants[i].what) + (args.empty() ? "" : ", --atomic"));
      struct Run {
        ProgramResult result;
        std::vector<std::string> rows;
      };
      auto run = [&](const std::vector<std::string>& launcher, const std::string& name) {
        const std::string db =
            dir.str() + "/" + name + std::to_string(i) + "-" + std::to_string(args.size()) + ".db";
        make_velune_db(db);
        exec_sql(db, "PRAGMA journal_mode=wal");  // a commit per row, but a quick one
        std::vector<std::string> all = args;
        if (!args.empty()) all.insert(all.end(), {"--pelta", roots[i], "--db", db});
        Run r{run_program({.args = all,
                           .input = args.empty() ? answers(roots[i], db) : "\n",
                           .launcher = launcher}),
              {}};
        r.rows = score_rows(db);
        return r;
      };
      const Run alone = run(kWithoutWorker, "alone");
      const Run ahead = run({}, "ahead");
      EXPECT_EQ(ahead.result.exit_status, alone.result.exit_status) << ahead.result.err;
      EXPECT_EQ(ahead.result.err, alone.result.err);
      EXPECT_EQ(ahead.rows, alone.rows);
      const Transcript a = split_transcript(ahead.result.out);
      const Transcript b = split_transcript(alone.result.out);
      EXPECT_EQ(a.before, b.before);
      EXPECT_EQ(a.progress.size(), b.progress.size());
      EXPECT_EQ(a.after, b.after);
      if (i == 0) {
        EXPECT_EQ(ahead.result.exit_status, 0);
        EXPECT_GT(ahead.rows.size(), 100u);
      } else if (i >= 2) {
        EXPECT_EQ(ahead.result.exit_status, 101);
      }
    }
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace pelta::test
