#include "read_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "chart_identity.hpp"
#include "platform/read_ahead.hpp"

namespace pelta {
namespace {

// Larger charts are left to the run, so that the worker's buffer stays the size of a chart.
constexpr std::uint64_t kLargestChartAhead = std::uint64_t{64} * 1024 * 1024;

// Files found in memory one after another before the worker stops asking for files.
constexpr std::size_t kCachedBeforeQuiet = 64;

struct Hashed {
  platform::FileVersion version;
  std::string hash;
};

bool before(platform::FileTime a, platform::FileTime b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

platform::FileTime file_time(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return platform::FileTime{static_cast<std::int64_t>(seconds.count()),
                            static_cast<std::uint32_t>((since - seconds).count())};
}

}  // namespace

struct ReadAhead::Shared {
  Shared(const std::vector<ImportJob>& list, const Settings& given, std::size_t held)
      : jobs(list), settings(given), held_files(held) {}

  // Read only under mutex and only while stop is false: the run's list may be gone after that.
  const std::vector<ImportJob>& jobs;
  const Settings settings;
  const std::size_t held_files;

  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;                   // written under both mutexes, read under either
  std::size_t reached = 0;             // the run has asked for every job before this one
  std::size_t next = 0;                // the next job the worker takes
  std::size_t advised = 0;             // the files of every job before this one were asked for
  std::optional<std::size_t> reading;  // the job whose chart the worker is reading now
  bool waiting = false;                // the worker waits for the run to make room
  bool watched = false;                // a test waits for the worker's progress
  std::map<std::size_t, Hashed> hashed;
  // The run's progress, also read without the mutex: the worker drops a chart the run has passed.
  std::atomic<std::size_t> passed{0};

  // Held while the worker computes a digest, so that the end of the run can make sure the
  // worker starts no digest after it (the crypto library is torn down at exit).
  std::mutex digest;
};

namespace {

using Shared = ReadAhead::Shared;

// True when at least half of the worker's window (one job at least) lies free before it.
bool has_room(const Shared& s) {
  const std::size_t half = std::max<std::size_t>(1, s.settings.hash_ahead / 2);
  return std::max(s.next, s.reached) + half <= s.reached + s.settings.hash_ahead;
}

// The hash of the open chart with the version it belongs to, when the file was a regular file
// that did not change while it was read and had not changed for settled_after before.
std::optional<Hashed> hash_settled(platform::File& chart, std::size_t job, Shared& shared,
                                   std::vector<char>& buffer) {
  // The run hashes a chart itself when it gets there first: then this one is of no use.
  auto too_late = [&] { return shared.passed.load(std::memory_order_relaxed) > job; };
  if (too_late()) return std::nullopt;
  const std::optional<platform::FileVersion> version = platform::file_version(chart);
  if (!version || version->size > kLargestChartAhead) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  if (!before(version->changed, file_time(now - shared.settings.settled_after)))
    return std::nullopt;
  // One byte more than the size, so that a file grown since shows.
  const auto size = static_cast<std::size_t>(version->size);
  if (buffer.size() < size + 1) buffer.resize(size + 1);
  std::size_t length = 0;
  while (length <= size) {
    std::expected<std::size_t, IoError> got =
        chart.read(std::span<char>(buffer).subspan(length, size + 1 - length));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    length += *got;
  }
  if (length != size || platform::file_version(chart) != version || too_late()) return std::nullopt;
  std::lock_guard<std::mutex> digest(shared.digest);
  if (shared.stop) return std::nullopt;
  std::optional<Hashed> hashed;
  try {
    hashed = Hashed{*version, chart_hash_of_bytes(std::span<const char>(buffer.data(), length))};
  } catch (...) {
    // The run hashes this chart itself and meets the same failure where it meets it today.
  }
  // Still under the lock: a worker left behind at the end of the run then holds nothing of the
  // crypto library, whose teardown at exit would otherwise leave the worker's state unfreed.
  platform::release_digest_state();
  return hashed;
}

using HeldCharts = std::deque<std::pair<std::size_t, platform::File>>;

// The chart of job: the one held open since it was asked for, or opened now; nothing when it is
// not a regular file that can be opened.
std::optional<platform::File> chart_for(HeldCharts& held, std::size_t job,
                                        const std::string& path) {
  if (!held.empty() && held.front().first == job) {
    platform::File chart = std::move(held.front().second);
    held.pop_front();
    return chart;
  }
  std::expected<platform::File, IoError> opened = platform::open_regular_file(path);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void work(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  const ReadAhead::Settings& settings = s.settings;
  HeldCharts held;  // charts asked for, in job order
  std::vector<char> buffer;
  bool advising = true;
  std::size_t cached_in_a_row = 0;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    std::size_t job = 0;
    for (;;) {
      job = std::max(s.next, s.reached);
      // The run has caught up: the chart it asks for next it hashes itself before the worker
      // could be done with it, so the worker takes the one after (when its window holds it),
      // which the run then finds hashed. The two share the charts instead of both hashing each.
      if (s.reached > 0 && job == s.reached &&
          job + 1 < std::min(s.jobs.size(), s.reached + settings.hash_ahead))
        ++job;
      if (s.stop || job >= s.jobs.size()) return;
      if (job < s.reached + settings.hash_ahead) break;
      // A full window waits until half of it is free: the run wakes the worker once for many
      // jobs, not once for each.
      s.waiting = true;
      s.changed.wait(lock, [&] { return s.stop || has_room(s); });
      s.waiting = false;
    }
    const std::size_t advise_end =
        advising ? std::min(s.jobs.size(), job + 1 + settings.advise_ahead) : 0;
    std::vector<std::pair<std::size_t, ImportJob>> to_advise;
    for (std::size_t k = std::max(s.advised, job); k < advise_end; ++k)
      to_advise.emplace_back(k, s.jobs[k]);
    s.advised = std::max(s.advised, advise_end);
    const std::string chart_path = s.jobs[job].chart_path;
    s.reading = job;
    lock.unlock();

    while (!held.empty() && held.front().first < job) held.pop_front();
    // Asking for files already in memory only costs their opens: a library read from the page
    // cache is left alone after a run of such files.
    auto advise = [&](platform::File& file) {
      if (platform::is_in_memory(file)) {
        if (++cached_in_a_row >= kCachedBeforeQuiet) advising = false;
      } else {
        cached_in_a_row = 0;
        platform::advise_will_read(file);
      }
    };
    for (const std::pair<std::size_t, ImportJob>& upcoming : to_advise) {
      if (!advising) break;
      {
        std::expected<platform::File, IoError> chart_ahead =
            platform::open_regular_file(upcoming.second.chart_path);
        if (chart_ahead) {
          advise(*chart_ahead);
          if (held.size() < s.held_files)
            held.emplace_back(upcoming.first, std::move(*chart_ahead));
        }
      }  // a chart not held is closed before the score file opens: one file beyond those held
      std::expected<platform::File, IoError> score_ahead =
          platform::open_regular_file(upcoming.second.score_path);
      if (score_ahead) advise(*score_ahead);
    }
    std::optional<platform::File> chart = chart_for(held, job, chart_path);
    std::optional<Hashed> result;
    if (chart) {
      // Advice is given again as soon as a chart turns out not to be in memory.
      if (!advising && !platform::is_in_memory(*chart)) {
        advising = true;
        cached_in_a_row = 0;
      }
      result = hash_settled(*chart, job, s, buffer);
    }
    chart.reset();

    lock.lock();
    s.reading.reset();
    if (s.stop) return;
    if (result && job >= s.reached) s.hashed.emplace(job, std::move(*result));
    s.next = job + 1;
    if (s.watched) s.changed.notify_all();
  }
}

}  // namespace

ReadAhead::ReadAhead(const std::vector<ImportJob>& jobs, const Settings& settings) {
  if (!platform::kFileVersionsKnown || jobs.empty()) return;
  // The worker needs one file of its own besides those it holds; with no room for that, the
  // run reads alone.
  const std::size_t spare = platform::files_to_spare(settings.held_files + 1);
  if (spare == 0) return;
  shared_ = std::make_shared<Shared>(jobs, settings, spare - 1);
  try {
    worker_ = std::thread([shared = shared_] {
      try {
        work(shared);
      } catch (...) {
        // Out of memory in the worker: it stops, and the run hashes the rest itself.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->reading.reset();
        shared->next = std::numeric_limits<std::size_t>::max();
        shared->changed.notify_all();
      }
    });
  } catch (const std::system_error&) {
    shared_.reset();  // no thread to be had: the run reads alone
  }
}

ReadAhead::~ReadAhead() {
  if (!worker_.joinable()) return;
  bool reading = false;
  {
    std::lock_guard<std::mutex> digest(shared_->digest);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    reading = shared_->reading.has_value();
  }
  shared_->changed.notify_all();
  // A worker inside a read may wait on a slow disk for long: it is left to finish on its own,
  // touching nothing but what it shares with this object, and the run ends without it.
  if (reading) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

std::string ReadAhead::chart_hash_of(std::size_t job, platform::File& chart) {
  std::optional<Hashed> ahead;
  if (shared_) {
    // The run never waits for the worker: a chart the worker has not hashed yet, or is reading
    // now, is hashed here, and the worker moves on past it.
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->reached = std::max(shared_->reached, job + 1);
    shared_->passed.store(shared_->reached, std::memory_order_relaxed);
    auto found = shared_->hashed.find(job);
    if (found != shared_->hashed.end()) ahead = std::move(found->second);
    shared_->hashed.erase(shared_->hashed.begin(), shared_->hashed.upper_bound(job));
    const bool wake = shared_->waiting && has_room(*shared_);
    lock.unlock();
    if (wake) shared_->changed.notify_all();
  }
  if (ahead && platform::file_version(chart) == ahead->version) {
    ++from_worker_;
    return std::move(ahead->hash);
  }
  return pelta::chart_hash_of(chart);
}

bool ReadAhead::wait_for_worker(std::size_t jobs, std::chrono::steady_clock::time_point deadline) {
  if (!shared_) return false;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->watched = true;
  const bool done = shared_->changed.wait_until(lock, deadline, [&] {
    return shared_->next >= std::min(jobs, shared_->reached + shared_->settings.hash_ahead);
  });
  shared_->watched = false;
  return done;
}

}  // namespace pelta
