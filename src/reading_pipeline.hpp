// The reading pipeline: threads that open, read and hash the files of the jobs ahead of the run,
// and hand each job's files over to the run in job order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chart_identity.hpp"
#include "discovery.hpp"
#include "errors.hpp"
#include "platform/platform.hpp"
#include "platform/reading.hpp"
#include "score_file.hpp"

namespace pelta {

// One job's chart and score file as the run meets them. Each call is one of the run's steps, in
// the run's order, and gives what that step has always given: the pipeline takes a step ahead of
// the run only where its outcome cannot differ from the run's own (never a fifo, a device or a
// folder, never an open that failed), and reads in the run's own pieces, so that a read failing
// part-way fails at the same byte. A file is read as one version (file_version.hpp): a thread
// makes one reading and judges it; where it stopped (a file too large for what was left of its
// window, memory it could not have) the run reads on from there, and where the file changed the
// run reads it again from its start, with the file the thread opened: each file is opened once. A
// failure the pipeline met is only shown when the run reaches the step it belongs to.
class JobFiles {
 public:
  // job must outlive this object.
  explicit JobFiles(const ImportJob& job) : job_(&job) {}

  // Opens the chart; the error is the one open_for_reading gives.
  std::expected<void, IoError> open_chart();
  // The hash of one version of the opened chart; nothing when it changed at every reading. A
  // read error ends the run, as chart_hash_of does.
  std::optional<std::string> chart_hash();
  // The score file's play timestamp; ends the run as play_timestamp_of does.
  std::int64_t play_timestamp();
  // The score file's lines, of one version of a file; nothing when it changed at every reading.
  // The error is the one read_score_lines gives, or that of a look at the file.
  std::expected<std::optional<ScoreLines>, IoError> score_lines();

  // For tests: true when the pipeline read and hashed the chart; how many of the job's files it
  // opened and left open for the run.
  bool chart_read_ahead() const { return hash_.has_value(); }
  std::size_t files_open() const { return chart_.has_value() + score_.has_value(); }

 private:
  friend class ReadingPipeline;
  friend struct PipelineReading;  // the threads' side (reading_pipeline.cpp)
  // What a thread fills in: the run gives it its job when it takes it.
  JobFiles() = default;

  const ImportJob* job_ = nullptr;
  // What the pipeline found, step by step; a step it did not take is empty.
  bool chart_opened_ = false;
  std::optional<platform::File> chart_;  // opened, and not read to its end as one version
  std::optional<ReadingStart>
      chart_start_;           // of the reading under way (nothing: the chart is at its start)
  ChartBytes chart_bytes_;    // what that reading read; all of it when the digest failed
  bool chart_whole_ = false;  // chart_bytes_ is one version, whose digest failed
  std::optional<std::expected<ChartDigest, IoError>> hash_;  // of one version
  std::optional<platform::FileTime> modified_;  // of the opened score file: one look at it
  std::optional<platform::File> score_;         // opened, and not read to its end as one version
  std::optional<ReadingStart> score_start_;     // as for the chart
  ScoreFileBytes score_bytes_;                  // what that reading read; all of it once whole
  bool score_whole_ = false;                    // score_bytes_ is one version, of score_start_
};

// Runs ahead of the run on a few threads. One queue holds the jobs from the run's next one to the
// last one a thread took; one lock guards it. Each thread takes the next job, opens, reads and
// hashes its files without the lock, and puts the outcome in the job's place; the run takes the
// jobs strictly in order, waiting for a thread that is still at work on the one it needs, and
// reads a job no thread took yet itself.
//
// Bounds: the jobs ahead of the run; the bytes held (chart buffers and score files, the window)
// plus, per thread, its stack and a chart buffer it keeps (kThreadBytes); the files open (two a
// job a thread works on or has finished). Under a limit on the process's open files or memory the
// pipeline takes at most an eighth of what is left when it starts, and fewer threads, a smaller
// window or none at all. A thread that cannot get what it needs (memory, a descriptor, a start)
// leaves the job to the run. Once the run has ended, on a failure too, no thread starts a read,
// an open or a digest, and ending never waits for a thread inside one: it is left to finish on
// its own, touching nothing but what it shares with the pipeline.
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
    std::size_t jobs_ahead = 64;  // jobs taken beyond the run's
    // The window: chart buffers and score files held at once. Ten threads reading charts of up
    // to 100 KiB hold 1 MiB; a long song's chart of several MiB fits only alone, or is left to
    // the run, so that the threads never hold several of them besides the run's own.
    std::size_t bytes = 4 << 20;
  };
  // Per thread besides the window: its stack, the chart buffer it keeps from one chart to the
  // next (at most kKeptBuffer) and what it allocates besides.
  static constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kThreadBytes =
      platform::ReaderThread::kStackBytes + kKeptBuffer + (std::size_t{64} << 10);

  // The settings, with `readers` threads when given (PELTA2VELUNE_READERS; 0: every file is read
  // at the run's turn, as without a pipeline), which then stays as it is.
  static Settings settings_for(std::optional<std::size_t> readers);

  // jobs must outlive this object and stay unchanged while it lives.
  explicit ReadingPipeline(const std::vector<ImportJob>& jobs)
      : ReadingPipeline(jobs, Settings{}) {}
  ReadingPipeline(const std::vector<ImportJob>& jobs, const Settings& settings);
  ~ReadingPipeline();
  ReadingPipeline(const ReadingPipeline&) = delete;
  ReadingPipeline& operator=(const ReadingPipeline&) = delete;

  // The files of jobs[job], as far as the pipeline read them. Jobs are taken in order, each once.
  JobFiles take(std::size_t job);

  // For tests: waits until the threads have read the first `jobs` jobs, or as many of them as
  // their bounds let them take; false when the deadline came first or there are no threads.
  bool wait_until_read(std::size_t jobs, std::chrono::steady_clock::time_point deadline);
  std::size_t threads() const { return threads_.size(); }
  // For tests: the window and the files the threads may hold, as fitted to the process's limits.
  std::size_t window_bytes() const;
  std::size_t files_allowed() const;

  // What the run and the threads share (reading_pipeline.cpp).
  struct Shared;

 private:
  // Starts threads up to count (no more than the pipeline has room for).
  void start_threads(std::size_t count);

  const std::vector<ImportJob>& jobs_;
  std::shared_ptr<Shared> shared_;
  std::vector<platform::ReaderThread> threads_;
  bool grown_ = false;  // the threads for a disk have been started, or never will be
};

}  // namespace pelta
