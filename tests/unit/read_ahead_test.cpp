// The read-ahead behind the chart hashing step: the hashes the run gets, what the worker may
// open, how many files it holds, and when its hash is refused.
#include "read_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chart_identity.hpp"
#include "platform/platform.hpp"
#include "platform/read_ahead.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelta {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using test::TempDir;

constexpr std::chrono::seconds kBound{60};

std::string expected_hash(std::string_view bytes) {
  return chart_hash_of_bytes(std::span<const char>(bytes.data(), bytes.size()));
}

// Jobs whose charts are files in a temporary folder; the score files need not exist.
struct Charts {
  TempDir dir;
  std::vector<ImportJob> jobs;
  std::vector<std::string> bytes;  // the content of each job's chart

  std::string add(const std::string& content) {
    const std::string name = "c" + std::to_string(jobs.size());
    jobs.push_back({dir.str() + "/" + name + ".pts", dir.write(name + ".ptc", content)});
    bytes.push_back(content);
    return jobs.back().chart_path;
  }
  // What the run does: opens the chart at its turn and asks for its hash.
  std::string hash_at_turn(ReadAhead& ahead, std::size_t job) {
    std::expected<platform::File, IoError> chart = platform::open_for_reading(jobs[job].chart_path);
    EXPECT_TRUE(chart.has_value()) << jobs[job].chart_path;
    if (!chart) return {};
    return ahead.chart_hash_of(job, *chart);
  }
};

// Settled at once: the files of a test are never older than it.
ReadAhead::Settings at_once() {
  ReadAhead::Settings settings;
  settings.settled_after = std::chrono::seconds(0);
  return settings;
}

TEST(ReadAheadTest, TheRunGetsTheHashOfEveryChartWhetherItOrTheWorkerReadIt) {
  // Charts of random sizes (empty, smaller and larger than a read, larger than the window of
  // held files), and a run that now waits for the worker, now races past it.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    Charts charts;
    std::uniform_int_distribution<std::size_t> size(0, 200'000);
    for (int i = 0; i < 120; ++i) {
      std::string content(size(random) % (i % 7 == 0 ? 10 : 200'000), '\0');
      for (char& c : content) c = static_cast<char>(random());
      charts.add(content);
    }
    ReadAhead::Settings settings = at_once();
    settings.hash_ahead = 1 + seed * 5;
    settings.held_files = seed * 4;
    ReadAhead ahead(charts.jobs, settings);
    std::bernoulli_distribution wait(0.3);
    for (std::size_t job = 0; job < charts.jobs.size(); ++job) {
      if (wait(random)) {
        // Where there is no worker (Windows) there is nothing to wait for.
        EXPECT_EQ(ahead.wait_for_worker(job + 1, steady_clock::now() + kBound),
                  platform::kFileVersionsKnown);
      }
      EXPECT_EQ(charts.hash_at_turn(ahead, job), expected_hash(charts.bytes[job])) << "job " << job;
    }
#ifndef _WIN32
    // Each job the run waited for was hashed by the worker.
    EXPECT_GT(ahead.hashes_from_worker(), 0u);
#else
    EXPECT_EQ(ahead.hashes_from_worker(), 0u);
#endif
  }
}

#ifndef _WIN32

TEST(ReadAheadTest, AChartChangedAfterTheWorkerHashedItIsHashedByTheRun) {
  struct Case {
    const char* what;
    bool settled_at_once;
    void (*change)(const std::string& path);
  };
  const Case cases[] = {
      // Another file put in its place: another file number.
      {"replaced", true,
       [](const std::string& path) {
         test::write_file(path + ".new", "new content");
         fs::rename(path + ".new", path);
       }},
      // The same file written longer.
      {"grown", true,
       [](const std::string& path) {
         std::FILE* file = std::fopen(path.c_str(), "ab");
         std::fputs("more", file);
         std::fclose(file);
       }},
      // The same file, the same size, other bytes, maybe within the same tick of the file
      // system's clock: its times may not show it, so a file changed so recently is never taken.
      {"rewritten within the settling time", false,
       [](const std::string& path) { test::write_file(path, "other bytes"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Charts charts;
    const std::string path = charts.add("first bytes");
    charts.add("second");
    ReadAhead ahead(charts.jobs, c.settled_at_once ? at_once() : ReadAhead::Settings{});
    ASSERT_TRUE(ahead.wait_for_worker(2, steady_clock::now() + kBound));
    c.change(path);
    EXPECT_EQ(charts.hash_at_turn(ahead, 0), expected_hash(test::read_file(path)));
    EXPECT_EQ(charts.hash_at_turn(ahead, 1), expected_hash("second"));
    EXPECT_EQ(ahead.hashes_from_worker(), c.settled_at_once ? 1u : 0u);
  }
}

TEST(ReadAheadTest, OnlyRegularFilesAreOpenedAndAFifoNeverSeesAReader) {
  TempDir dir;
  const std::string fifo = dir.str() + "/fifo.ptc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string chart = dir.write("chart.ptc", "abc");
  const std::string folder = dir.mkdir("folder.ptc");
  // Every open of the fifo shows in its inotify queue, whoever opens it and however briefly.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_ACCESS), 0);

  struct Case {
    std::string path;
    bool opened;
  };
  for (const Case& c : {Case{fifo, false}, Case{"/dev/null", false}, Case{folder, false},
                        Case{dir.str() + "/missing.ptc", false}, Case{chart, true}}) {
    SCOPED_TRACE(c.path);
    std::expected<platform::File, IoError> file = platform::open_regular_file(c.path);
    EXPECT_EQ(file.has_value(), c.opened);
    if (file) {
      EXPECT_EQ(platform::file_version(*file)->size, 3u);
    }
  }
  {
    // The worker meets the fifo as a chart and as a score file, and moves on past it.
    std::vector<ImportJob> jobs = {{fifo, fifo}, {fifo, chart}, {chart, fifo}};
    ReadAhead ahead(jobs, at_once());
    ASSERT_TRUE(ahead.wait_for_worker(jobs.size(), steady_clock::now() + kBound));
  }
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "something opened the fifo";
  EXPECT_EQ(errno, EAGAIN);
  close(watch);
}

// The files of folder that this process has open. Descriptors of anything else are not the
// worker's: the sanitizers' runtime, for one, opens a pipe of its own now and then.
std::size_t files_open_in(const std::string& folder) {
  std::size_t count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;  // a descriptor closed meanwhile is no longer open
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(folder + "/")) ++count;
  }
  return count;
}

TEST(ReadAheadTest, TheWorkerHoldsNoMoreFilesThanAllowedAndClosesThemAll) {
  Charts charts;
  for (int i = 0; i < 80; ++i) {
    charts.add(std::string(static_cast<std::size_t>(i) * 100, 'x'));
    // Score files too: the worker opens them to ask for them, beside the charts it holds.
    test::write_file(charts.jobs.back().score_path, "");
  }
  const auto open_files = [&] { return files_open_in(charts.dir.str()); };
  for (std::size_t held : {0u, 3u, 10u}) {
    SCOPED_TRACE("held files " + std::to_string(held));
    const std::size_t before = open_files();
    ReadAhead::Settings settings = at_once();
    settings.hash_ahead = 5;
    settings.advise_ahead = 20;
    settings.held_files = held;
    {
      ReadAhead ahead(charts.jobs, settings);
      // Idle at the end of its window: it holds charts it asked for, no more than allowed.
      ASSERT_TRUE(ahead.wait_for_worker(charts.jobs.size(), steady_clock::now() + kBound));
      EXPECT_LE(open_files() - before, held);
      if (held > 0) {
        EXPECT_GT(open_files(), before);
      }
      // It hashed every job of its window, and the run takes those hashes.
      for (std::size_t job = 0; job < settings.hash_ahead; ++job)
        EXPECT_EQ(charts.hash_at_turn(ahead, job), expected_hash(charts.bytes[job]));
      EXPECT_EQ(ahead.hashes_from_worker(), settings.hash_ahead);
      for (std::size_t job = settings.hash_ahead; job < charts.jobs.size(); ++job) {
        EXPECT_EQ(charts.hash_at_turn(ahead, job), expected_hash(charts.bytes[job]));
        EXPECT_LE(open_files() - before, held + 1);
      }
    }
    // Ending never waits for a worker inside a read: it closes its file when the read returns.
    const auto deadline = steady_clock::now() + kBound;
    while (open_files() != before && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(open_files(), before);
  }
}

// The worker's digests leave nothing of the crypto library with its thread: a worker left
// inside a read when the run ends may outlive the library's teardown at exit, and what it still
// held then would be freed by nobody (the leak checker of the sanitized build fails the child).
TEST(ReadAheadTest, AWorkerThatOutlivesTheCryptoLibraryHoldsNothingOfIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Charts charts;
  for (int i = 0; i < 3; ++i) charts.add("chart " + std::to_string(i));
  ReadAhead::Settings settings = at_once();
  settings.hash_ahead = 1;  // the worker hashes the first chart, then waits for the run
  EXPECT_EXIT(
      {
        {
          ReadAhead ahead(charts.jobs, settings);
          if (!ahead.wait_for_worker(1, steady_clock::now() + kBound)) std::exit(2);
          // What exit does while a worker left behind still runs.
          OPENSSL_cleanup();
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

#endif  // _WIN32

}  // namespace
}  // namespace pelta
