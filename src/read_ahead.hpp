// Reading ahead of the run, behind the step that hashes an opened chart.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery.hpp"
#include "platform/platform.hpp"

namespace pelta {

// While the run works on one job, a worker thread asks the system for the files of the jobs
// ahead (charts and score files, so that a cold disk serves many at once) and reads and hashes
// the next charts on the other core. The run still opens every chart and score file at its own
// turn and in its own way. A hash of the worker's is used only for the very version of the file
// that the run's own open returned; anything else (a chart the worker could not read or did not
// reach, a fifo or a device, which the worker never opens, a file changed since or too recently)
// is read and hashed by the run as before, so rows, failures and their diagnostics stay the same.
// The worker holds a bounded number of files open and never more than a window of jobs ahead;
// ending the run, on a failure too, never waits for a read of the worker's.
class ReadAhead {
 public:
  struct Settings {
    std::size_t hash_ahead = 32;    // jobs whose charts may be hashed before the run reaches them
    std::size_t advise_ahead = 32;  // jobs beyond the one being hashed whose files are asked for
    std::size_t held_files = 16;    // charts asked for that stay open until they are hashed
    // A file whose status changed less than this long ago is hashed by the run: a second change
    // within the same tick of the file system's clock would leave its times as they were.
    std::chrono::seconds settled_after{3};
  };

  // jobs must outlive this object and stay unchanged while it lives.
  explicit ReadAhead(const std::vector<ImportJob>& jobs) : ReadAhead(jobs, Settings{}) {}
  ReadAhead(const std::vector<ImportJob>& jobs, const Settings& settings);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The hash of jobs[job]'s chart, which the run has opened as chart: the worker's when it hashed
  // the same unchanged file, otherwise chart_hash_of(chart) (a read error ends the run there).
  // Jobs are asked for in increasing order.
  std::string chart_hash_of(std::size_t job, platform::File& chart);

  // For tests: waits until the worker has dealt with the first `jobs` jobs (or stopped short of
  // them at the end of its window); false when the deadline came first or there is no worker.
  bool wait_for_worker(std::size_t jobs, std::chrono::steady_clock::time_point deadline);
  // For tests: how many hashes came from the worker so far.
  std::size_t hashes_from_worker() const { return from_worker_; }

  // What the run and the worker share (read_ahead.cpp).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  std::size_t from_worker_ = 0;
};

}  // namespace pelta
