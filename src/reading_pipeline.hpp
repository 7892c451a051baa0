// The reading pipeline: threads that open, read and hash the files of the jobs ahead of the run,
// and hand each job's files over to the run in job order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery.hpp"
#include "errors.hpp"
#include "platform/platform.hpp"
#include "score_file.hpp"

namespace pelta {

// One job's chart and score file as the run meets them. Each call is one of the run's steps, in
// the run's order, and gives what that step has always given: the pipeline takes a step ahead of
// the run only where its outcome cannot differ from the run's own (never a fifo, a device or a
// folder, never a file too large for its window), and every step it did not take is taken here,
// at the job's turn, by the same call as ever. A failure the pipeline met is only shown when the
// run reaches the step it belongs to.
class JobFiles {
 public:
  explicit JobFiles(const ImportJob& job)
      : chart_path_(job.chart_path), score_path_(job.score_path) {}

  // Opens the chart; the error is the one open_for_reading gives.
  std::expected<void, IoError> open_chart();
  // The opened chart's hash; a read error ends the run, as chart_hash_of does.
  std::string chart_hash();
  // The score file's play timestamp; ends the run as play_timestamp_of does.
  std::int64_t play_timestamp();
  // The score file's lines; the error is the one read_score_lines gives.
  std::expected<ScoreLineReader, IoError> score_lines();

  // For tests: true when the pipeline read and hashed the chart.
  bool chart_read_ahead() const { return hash_.has_value(); }

 private:
  friend class ReadingPipeline;
  friend struct PipelineReading;  // the threads' side (reading_pipeline.cpp)
  // Drops what the pipeline found: the run then takes every step itself.
  void forget();

  std::string chart_path_;
  std::string score_path_;
  // What the pipeline found, step by step; a step it did not take is empty.
  std::optional<std::expected<void, IoError>> chart_opened_;
  std::optional<platform::File> chart_;  // opened and not yet hashed
  std::optional<std::expected<std::string, IoError>> hash_;
  std::exception_ptr digest_failure_;  // the digest itself failed (a broken crypto library)
  std::optional<platform::FileTime> modified_;  // with score_: one look at the opened score file
  std::optional<ScoreFileBytes> score_;
};

// Runs ahead of the run on a few threads. One queue holds the jobs from the run's next one to the
// last one a thread took; one lock guards it. Each thread takes the next job, opens, reads and
// hashes its files without the lock, and puts the outcome in the job's place; the run takes the
// jobs strictly in order, waiting for a thread that is still at work on the one it needs, and
// reads a job no thread took yet itself. Bounded by the jobs ahead of the run, by the bytes held
// (a file that does not fit is left to the run) and by the files open: each thread holds at most
// two, a chart and a score file. Ending the run, on a failure too, never waits for a thread inside
// a read: it is left to finish on its own, touching nothing but what it shares with the pipeline.
class ReadingPipeline {
 public:
  struct Settings {
    // Reads in flight: a thread's own, and on Linux a score file and a chart asked for at once.
    // Four threads cost least where the files come from memory; ten keep a disk that serves
    // about ten reads at once busy, on Windows too, where nothing is asked for ahead. So four
    // start, and the rest once the charts are seen to come from a disk: a quarter of at least
    // 32 reads waited longer than slow_read.
    std::size_t threads = 4;
    std::size_t threads_on_disk = 10;
    std::chrono::microseconds slow_read{250};
    std::size_t jobs_ahead = 64;   // jobs taken beyond the run's
    std::size_t bytes = 32 << 20;  // chart buffers and score files held at once
  };
  // The settings, with the number of threads from PELTA2VELUNE_READERS when it is set (0: every
  // file is read at the run's turn, as without a pipeline), which then stays as it is.
  static Settings default_settings();

  // jobs must outlive this object and stay unchanged while it lives.
  explicit ReadingPipeline(const std::vector<ImportJob>& jobs)
      : ReadingPipeline(jobs, default_settings()) {}
  ReadingPipeline(const std::vector<ImportJob>& jobs, const Settings& settings);
  ~ReadingPipeline();
  ReadingPipeline(const ReadingPipeline&) = delete;
  ReadingPipeline& operator=(const ReadingPipeline&) = delete;

  // The files of jobs[job], as far as the pipeline read them. Jobs are taken in order, each once.
  JobFiles take(std::size_t job);

  // For tests: waits until the threads have read the first `jobs` jobs, or as many of them as
  // the window lets them take; false when the deadline came first or there are no threads.
  bool wait_until_read(std::size_t jobs, std::chrono::steady_clock::time_point deadline);
  std::size_t threads() const { return threads_.size(); }

  // What the run and the threads share (reading_pipeline.cpp).
  struct Shared;

 private:
  // Starts threads up to count (no more than the pipeline has room for).
  void start_threads(std::size_t count);

  const std::vector<ImportJob>& jobs_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  bool grown_ = false;  // the threads for a disk have been started, or never will be
};

}  // namespace pelta
