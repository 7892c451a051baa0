// The reading pipeline behind the steps that open and read a job's files: what the run gets from
// it, what it opens, how many files it holds, what it leaves to the run, and how it ends.
#include "reading_pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chart_identity.hpp"
#include "platform/platform.hpp"
#include "platform/reading.hpp"
#include "score_file.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/inotify.h>
#include <sys/resource.h>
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

// Every line a reader gives, then "error: <text>" when it ends with an error.
std::vector<std::string> lines_of(ScoreLineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    std::expected<std::optional<std::string_view>, IoError> line = reader.next_line();
    if (!line) {
      lines.push_back("error: " + line.error().describe());
      return lines;
    }
    if (!*line) return lines;
    lines.emplace_back(**line);
  }
}

// Jobs whose charts and score files are files in a temporary folder.
struct Library {
  TempDir dir;
  std::vector<ImportJob> jobs;
  std::vector<std::string> charts;  // the content of each job's chart
  std::vector<std::string> scores;  // and of its score file

  void add(const std::string& chart, const std::string& score) {
    const std::string name = "j" + std::to_string(jobs.size());
    jobs.push_back({dir.write(name + ".pts", score), dir.write(name + ".ptc", chart)});
    charts.push_back(chart);
    scores.push_back(score);
  }
  // What the run does at a job's turn, checked against the files' content and the score file's
  // time as the run's own calls give it; true when the pipeline had read the chart.
  bool check_turn(ReadingPipeline& pipeline, std::size_t job, std::int64_t timestamp) {
    SCOPED_TRACE("job " + std::to_string(job));
    JobFiles files = pipeline.take(job);
    EXPECT_TRUE(files.open_chart().has_value());
    EXPECT_EQ(files.chart_hash(), expected_hash(charts[job]));
    EXPECT_EQ(files.play_timestamp(), timestamp);
    std::expected<std::optional<ScoreLines>, IoError> lines = files.score_lines();
    EXPECT_TRUE(lines && *lines);
    if (lines && *lines) {
      std::expected<ScoreLineReader, IoError> own = read_score_lines(jobs[job].score_path);
      EXPECT_EQ(lines_of((*lines)->reader), lines_of(*own));
      EXPECT_EQ((*lines)->modified, platform::modification_time(jobs[job].score_path));
    }
    return files.chart_read_ahead();
  }
  std::int64_t timestamp(std::size_t job) const { return play_timestamp_of(jobs[job].score_path); }
  // Lets the files age past a step of the file system's clock, as files the game wrote a while
  // ago have: a file changed within a step of its reading is read again (file_version.hpp), and
  // a thread leaves such a file to the run.
  void settle() const { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }
};

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  return content;
}

TEST(ReadingPipelineTest, TheRunGetsTheSameFilesWhetherAThreadOrTheRunReadThem) {
  // Charts of random sizes (empty, smaller and larger than a read, larger than the window), score
  // files of a few lines, and a run that now waits for the threads, now races past them.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    Library library;
    std::uniform_int_distribution<std::size_t> size(0, 200'000);
    for (int i = 0; i < 120; ++i) {
      std::string score;
      for (int line = 0; line < i % 5; ++line)
        score += "normal,normal,normal,on,on,on=" + std::to_string(i) + ",0,0,50\r\n# note\n";
      library.add(random_bytes(random, size(random) % (i % 7 == 0 ? 10 : 200'000)), score);
    }
    std::vector<std::int64_t> timestamps;
    for (std::size_t job = 0; job < library.jobs.size(); ++job)
      timestamps.push_back(library.timestamp(job));
    ReadingPipeline::Settings settings;
    settings.threads = seed * 3 - 2;
    settings.jobs_ahead = 1 + seed * 5;
    settings.bytes = seed == 3 ? 150'000 : settings.bytes;  // some charts do not fit
    // Two seeds start more threads in the middle of the run, as on a disk that makes reads wait.
    settings.threads_on_disk = settings.threads + (seed == 3 ? 0 : 3);
    settings.slow_read = std::chrono::microseconds(-1);
    library.settle();
    ReadingPipeline pipeline(library.jobs, settings);
    ASSERT_EQ(pipeline.threads(), settings.threads);
    std::bernoulli_distribution wait(0.3);
    std::size_t read_ahead = 0;
    for (std::size_t job = 0; job < library.jobs.size(); ++job) {
      if (wait(random)) {
        EXPECT_TRUE(pipeline.wait_until_read(job + 1, steady_clock::now() + kBound));
      }
      read_ahead += library.check_turn(pipeline, job, timestamps[job]);
    }
    // Each job the run waited for was read by a thread.
    EXPECT_GT(read_ahead, 0u);
  }
}

TEST(ReadingPipelineTest, MoreThreadsStartOnlyOnceAQuarterOfTheChartReadsWaited) {
  Library library;
  for (int i = 0; i < 100; ++i) library.add("chart " + std::to_string(i), "");
  // A read "waits" when it takes longer than slow_read: every read does at -1 us, none at an hour.
  using std::chrono::microseconds;
  for (const auto& [slow_read, expected] :
       {std::pair{microseconds(-1), 5u}, std::pair{microseconds(std::chrono::hours(1)), 2u}}) {
    SCOPED_TRACE("slow_read " + std::to_string(slow_read.count()) + " us");
    ReadingPipeline::Settings settings;
    settings.threads = 2;
    settings.threads_on_disk = 5;
    settings.slow_read = slow_read;
    library.settle();
    ReadingPipeline pipeline(library.jobs, settings);
    ASSERT_EQ(pipeline.threads(), 2u);
    for (std::size_t job = 0; job < library.jobs.size(); ++job) {
      // Every job read by a thread first, so that the threads' reads are counted as the run goes.
      ASSERT_TRUE(pipeline.wait_until_read(job + 1, steady_clock::now() + kBound));
      library.check_turn(pipeline, job, library.timestamp(job));
    }
    EXPECT_EQ(pipeline.threads(), expected);
  }
}

TEST(ReadingPipelineTest, EachFileIsOpenedOnceAndTheRunUsesWhatTheThreadsReadOrOpened) {
  // With room, the threads read every file; without, they leave each one open for the run.
  for (const std::size_t window : {std::size_t{32} << 20, std::size_t{16}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    Library library;
    for (int i = 0; i < 10; ++i)
      library.add("chart " + std::to_string(i),
                  "normal,normal,normal,on,on,on=1,0,0," + std::to_string(i) + "\n");
    std::vector<std::int64_t> timestamps;
    for (std::size_t job = 0; job < library.jobs.size(); ++job)
      timestamps.push_back(library.timestamp(job));
    ReadingPipeline::Settings settings;
    settings.threads = 3;
    settings.threads_on_disk = settings.threads;
    settings.bytes = window;
    const bool fits = window > 16;
    library.settle();
    ReadingPipeline pipeline(library.jobs, settings);
    ASSERT_TRUE(pipeline.wait_until_read(library.jobs.size(), steady_clock::now() + kBound));
    // Gone from the disk: whatever the run gets now, it did not open again.
    for (const ImportJob& job : library.jobs) {
      fs::remove(job.chart_path);
      fs::remove(job.score_path);
    }
    for (std::size_t job = 0; job < library.jobs.size(); ++job) {
      JobFiles files = pipeline.take(job);
      EXPECT_EQ(files.files_open(), fits ? 0u : 2u);
      ASSERT_TRUE(files.open_chart().has_value()) << job;
      EXPECT_EQ(files.chart_read_ahead(), fits);
      EXPECT_EQ(files.chart_hash(), expected_hash(library.charts[job]));
      EXPECT_EQ(files.play_timestamp(), timestamps[job]);
      std::expected<std::optional<ScoreLines>, IoError> lines = files.score_lines();
      ASSERT_TRUE(lines && *lines);
      EXPECT_EQ(lines_of((*lines)->reader), std::vector<std::string>{library.scores[job].substr(
                                                0, library.scores[job].size() - 1)});
    }
  }
}

TEST(ReadingPipelineTest, WhatTheThreadsDidNotReadTheRunReadsAtItsTurn) {
  struct Case {
    const char* what;
    std::size_t chart_bytes;
    std::size_t window;
    bool read_ahead;
  };
  const Case cases[] = {
      {"a chart that fits", 500, 100'000, true},
      {"a chart larger than the window", 200'000, 100'000, false},
      {"no threads at all", 500, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library library;
    library.add(std::string(c.chart_bytes, 'c'), "normal,normal,normal,on,on,on=1,0,0,10\n");
    const std::int64_t timestamp = library.timestamp(0);
    ReadingPipeline::Settings settings;
    settings.bytes = c.window;
    settings.threads = c.window == 0 ? 0 : 1;
    settings.threads_on_disk = settings.threads;
    library.settle();
    ReadingPipeline pipeline(library.jobs, settings);
    EXPECT_EQ(pipeline.wait_until_read(1, steady_clock::now() + kBound), settings.threads > 0);
    EXPECT_EQ(library.check_turn(pipeline, 0, timestamp), c.read_ahead);
  }
  // A chart that cannot be opened: the run meets the error at its turn, and never a score file.
  Library library;
  library.add("chart", "");
  fs::remove(library.jobs[0].chart_path);
  library.settle();
  ReadingPipeline pipeline(library.jobs);
  ASSERT_TRUE(pipeline.wait_until_read(1, steady_clock::now() + kBound));
  std::expected<void, IoError> opened = pipeline.take(0).open_chart();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().describe(),
            platform::open_for_reading(library.jobs[0].chart_path).error().describe());
}

TEST(ReadingPipelineTest, AScoreFileReadAheadGivesTheLinesAndTheErrorAReadAtItsTurnGives) {
  const IoError failed = IoError::from_os(5);
  struct Case {
    const char* what;
    std::string bytes;
    bool fails;
    std::vector<std::string> lines;
  };
  const std::string error = "error: " + failed.describe();
  const Case cases[] = {
      {"lines to the end", "a\nb\r\nc", false, {"a", "b", "c"}},
      {"nothing", "", false, {}},
      {"a failed read after a whole line", "a\n", true, {"a", error}},
      {"a failed read within a line: the line is not given", "a\nb", true, {"a", error}},
      {"a failed first read", "", true, {error}},
      {"not UTF-8", "a\n\xc3\x28\nb\n", false, {"a", "error: stream did not contain valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScoreFileBytes read{std::vector<char>(c.bytes.begin(), c.bytes.end()), !c.fails, std::nullopt};
    if (c.fails) read.error = failed;
    ScoreLineReader reader(std::move(read));
    EXPECT_EQ(lines_of(reader), c.lines);
    if (!c.fails) {
      // The same bytes read from the file at the run's turn.
      TempDir dir;
      std::expected<ScoreLineReader, IoError> own = read_score_lines(dir.write("s.pts", c.bytes));
      ASSERT_TRUE(own.has_value());
      EXPECT_EQ(lines_of(*own), c.lines);
    }
  }
}

#ifndef _WIN32

TEST(ReadingPipelineTest, OnlyRegularFilesAreOpenedAndAFifoNeverSeesAReader) {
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
    std::optional<platform::OpenedAhead> file = platform::open_ahead(c.path);
    EXPECT_EQ(file.has_value(), c.opened);
    if (file) {
      EXPECT_EQ(file->look.size, 3u);
      EXPECT_TRUE(file->look.regular);
    }
  }
  {
    // The threads meet the fifo as a chart and as a score file, and move on past it; the run
    // would open it at its turn.
    std::vector<ImportJob> jobs = {{fifo, fifo}, {fifo, chart}, {chart, fifo}, {chart, chart}};
    ReadingPipeline pipeline(jobs);
    ASSERT_TRUE(pipeline.wait_until_read(jobs.size(), steady_clock::now() + kBound));
  }
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "something opened the fifo";
  EXPECT_EQ(errno, EAGAIN);
  close(watch);
}

// The files of folder that this process has open. Descriptors of anything else are not the
// pipeline's: the sanitizers' runtime, for one, opens a pipe of its own now and then.
std::size_t files_open_in(const std::string& folder) {
  std::size_t count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;  // a descriptor closed meanwhile is no longer open
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(folder + "/")) ++count;
  }
  return count;
}

TEST(ReadingPipelineTest, TheThreadsHoldTwoFilesEachAtMostAndCloseThemAll) {
  Library library;
  for (int i = 0; i < 80; ++i)
    library.add(std::string(static_cast<std::size_t>(i) * 100, 'x'), "# a comment\n");
  const auto open_files = [&] { return files_open_in(library.dir.str()); };
  for (std::size_t threads : {1u, 4u, 10u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ReadingPipeline::Settings settings;
    settings.threads = threads;
    settings.threads_on_disk = settings.threads;
    settings.jobs_ahead = 20;
    {
      library.settle();
      ReadingPipeline pipeline(library.jobs, settings);
      // Idle at the end of its window: it holds what it read, and no file.
      ASSERT_TRUE(pipeline.wait_until_read(library.jobs.size(), steady_clock::now() + kBound));
      EXPECT_EQ(open_files(), 0u);
      for (std::size_t job = 0; job < library.jobs.size(); ++job) {
        JobFiles files = pipeline.take(job);
        // A chart and a score file for each thread, and the run's chart, which the run opens
        // for a job the threads did not reach.
        EXPECT_LE(open_files(), 2 * threads + 1);
        ASSERT_TRUE(files.open_chart().has_value());
        EXPECT_EQ(files.chart_hash(), expected_hash(library.charts[job]));
      }
    }
    // Ending never waits for a thread inside a read: it closes its file when the read returns.
    const auto deadline = steady_clock::now() + kBound;
    while (open_files() != 0 && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(open_files(), 0u);
  }
}

// The threads' digests leave nothing of the crypto library with them: a thread left inside a read
// when the run ends may outlive the library's teardown at exit, and what it still held then would
// be freed by nobody (the leak checker of the sanitized build fails the child).
TEST(ReadingPipelineTest, AThreadThatOutlivesTheCryptoLibraryHoldsNothingOfIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Library library;
  for (int i = 0; i < 3; ++i) library.add("chart " + std::to_string(i), "");
  ReadingPipeline::Settings settings;
  settings.threads = 2;
  settings.threads_on_disk = settings.threads;
  settings.jobs_ahead = 1;  // a thread reads the first job, then both wait for the run
  EXPECT_EXIT(
      {
        {
          library.settle();
          ReadingPipeline pipeline(library.jobs, settings);
          if (!pipeline.wait_until_read(1, steady_clock::now() + kBound)) std::exit(2);
          // What exit does while a thread left behind still runs.
          OPENSSL_cleanup();
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A score file that holds more than its size said when it was looked at (it grew, or it is one of
// the system's files that show no size): the thread gives the file back at its start, and the
// run reads it from there, with the file the thread opened.
TEST(ReadingPipelineTest, AScoreFileLargerThanItsSizeIsReadByTheRunFromTheOpenFile) {
  const std::string grown = "/proc/version";  // a regular file of size 0, holding a line
  Library library;
  library.add("chart", "");
  library.jobs[0].score_path = grown;
  ReadingPipeline::Settings settings;
  settings.threads = 1;
  settings.threads_on_disk = settings.threads;
  library.settle();
  ReadingPipeline pipeline(library.jobs, settings);
  ASSERT_TRUE(pipeline.wait_until_read(1, steady_clock::now() + kBound));
  JobFiles files = pipeline.take(0);
  EXPECT_TRUE(files.chart_read_ahead());
  EXPECT_EQ(files.files_open(), 1u);
  ASSERT_TRUE(files.open_chart().has_value());
  EXPECT_EQ(files.chart_hash(), expected_hash("chart"));
  std::expected<std::optional<ScoreLines>, IoError> lines = files.score_lines();
  ASSERT_TRUE(lines && *lines);
  std::expected<ScoreLineReader, IoError> own = read_score_lines(grown);
  ASSERT_TRUE(own.has_value());
  const std::vector<std::string> expected = lines_of(*own);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(lines_of((*lines)->reader), expected);
}

// The descriptors a process may still open, counted as the pipeline counts them.
std::size_t descriptors_open() {
  std::size_t count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the listing's own
}

// Files the threads opened and left to the run count against their share of the descriptors
// still free, until the run takes them: with many jobs ahead and every chart too large for the
// window, the pipeline never holds more than an eighth of what the process had left.
TEST(ReadingPipelineTest, FilesLeftOpenForTheRunStayWithinTheThreadsShareOfDescriptors) {
  Library library;
  for (int i = 0; i < 60; ++i)
    library.add(std::string(100'000 + static_cast<std::size_t>(i), 'c'), "# a comment\n");
  // Lowered for this test alone, and set back however it ends.
  struct Lowered {
    struct rlimit before {};
    Lowered() {
      getrlimit(RLIMIT_NOFILE, &before);
      struct rlimit lowered = before;
      lowered.rlim_cur = descriptors_open() + 48;
      setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~Lowered() { setrlimit(RLIMIT_NOFILE, &before); }
  } lowered;
  {
    ReadingPipeline::Settings settings;
    settings.threads = 10;
    settings.threads_on_disk = settings.threads;
    settings.bytes = 50'000;  // no chart fits: each is left open for the run
    library.settle();
    ReadingPipeline pipeline(library.jobs, settings);
    EXPECT_EQ(pipeline.files_allowed(), 6u);
    EXPECT_EQ(pipeline.threads(), 3u);
    for (std::size_t job = 0; job < library.jobs.size(); ++job) {
      if (job % 10 == 0) {
        ASSERT_TRUE(pipeline.wait_until_read(library.jobs.size(), steady_clock::now() + kBound));
      }
      EXPECT_LE(files_open_in(library.dir.str()), 6u) << job;
      JobFiles files = pipeline.take(job);
      ASSERT_TRUE(files.open_chart().has_value());
      EXPECT_EQ(files.chart_hash(), expected_hash(library.charts[job]));
    }
  }
}

// Where the next read of the descriptor of path that this process has open starts; nothing when
// none is open.
std::optional<std::uint64_t> read_position_of(const std::string& path) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != path || error) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string field;
    std::uint64_t position = 0;
    while (info >> field)
      if (field == "pos:" && info >> position) return position;
  }
  return std::nullopt;
}

// Once the run has ended, a thread starts no read: one inside a long score file stops after the
// piece it is reading, rather than reading on to the end of the file (on a disk that no longer
// answers, every read it started would keep the process from exiting).
TEST(ReadingPipelineTest, NoReadStartsOnceTheRunHasEnded) {
  Library library;
  library.add("chart", std::string(std::size_t{64} << 20, 'x'));
  const std::string score = library.jobs[0].score_path;
  ReadingPipeline::Settings settings;
  settings.threads = 1;
  settings.threads_on_disk = settings.threads;
  settings.bytes = std::size_t{128} << 20;
  std::optional<std::uint64_t> at_end;
  {
    library.settle();
    ReadingPipeline pipeline(library.jobs, settings);
    const auto deadline = steady_clock::now() + kBound;
    while (read_position_of(score).value_or(0) < (1u << 20) && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  at_end = read_position_of(score);
  std::uint64_t last = at_end.value_or(0);
  const auto deadline = steady_clock::now() + kBound;
  while (std::optional<std::uint64_t> now = read_position_of(score)) {
    last = *now;
    ASSERT_LT(steady_clock::now(), deadline);
  }
  if (at_end) {
    EXPECT_LE(last - *at_end, kScoreReadBufferSize);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace pelta
