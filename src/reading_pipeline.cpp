#include "reading_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "chart_identity.hpp"
#include "platform/reading.hpp"

namespace pelta {

std::expected<void, IoError> JobFiles::open_chart() {
  if (!chart_opened_) {
    std::expected<platform::File, IoError> opened = platform::open_for_reading(chart_path_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    chart_ = std::move(*opened);
    return {};
  }
  return std::move(*chart_opened_);
}

std::string JobFiles::chart_hash() {
  if (digest_failure_) std::rethrow_exception(digest_failure_);
  if (hash_) return chart_hash_from(std::move(*hash_));
  if (!chart_) throw std::logic_error("a chart is hashed before it was opened");
  return chart_hash_of(*chart_);
}

std::int64_t JobFiles::play_timestamp() {
  if (modified_) return play_timestamp_from(*modified_);
  return play_timestamp_of(score_path_);
}

std::expected<ScoreLineReader, IoError> JobFiles::score_lines() {
  if (score_) return ScoreLineReader(std::move(*score_));
  return read_score_lines(score_path_);
}

namespace {

// A thread keeps its chart buffer from one chart to the next, unless a large chart made it larger.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

constexpr std::string_view kThreadsVariable = "PELTA2VELUNE_READERS";

}  // namespace

struct ReadingPipeline::Shared {
  Shared(const std::vector<ImportJob>& list, const Settings& given, std::size_t threads)
      : jobs(list), settings(given), in_flight(threads, false) {}

  // True once a quarter or more of at least 32 chart reads waited longer than slow_read: the
  // charts come from a disk, not from memory.
  bool reads_wait() const {
    const std::size_t timed = reads_timed.load(std::memory_order_relaxed);
    return timed >= 32 && reads_slow.load(std::memory_order_relaxed) * 4 >= timed;
  }

  // A job a thread took: what it found, once it is done.
  struct Slot {
    std::optional<JobFiles> files;
    std::size_t bytes = 0;  // of the window, held until the run takes the job
  };

  // Read only under mutex and only while stop is false: the run's list may be gone after that.
  const std::vector<ImportJob>& jobs;
  const Settings settings;

  std::mutex mutex;
  std::condition_variable room;  // the threads wait here for the window to move
  std::condition_variable done;  // the run (or a test) waits here for a job to be read
  std::atomic<bool> stop{false};
  std::size_t first = 0;   // the run's next job, whose slot is slots.front()
  std::size_t next = 0;    // the next job a thread takes
  std::deque<Slot> slots;  // jobs first .. next - 1
  // Counted apart from the lock, which a thread then takes only to take a job and to give it back.
  std::atomic<std::size_t> bytes_held{0};
  std::vector<bool> in_flight;  // per thread that may start: at work on a job, outside the lock
  std::atomic<std::size_t> reads_timed{0};  // chart reads the threads made
  std::atomic<std::size_t> reads_slow{0};   // of which waited longer than settings.slow_read
  std::size_t waiting_for_room = 0;
  bool watched = false;  // the run or a test waits for slots.front() or later ones

  // Held (shared) while a thread computes a digest, and (exclusive) by the end of the run, so
  // that no digest starts after it: the crypto library is torn down at exit.
  std::shared_mutex digest;
};

namespace {

using Shared = ReadingPipeline::Shared;

// Bytes of the window, given back when this goes unless kept.
class Reservation {
 public:
  explicit Reservation(Shared& shared) : shared_(shared) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { give_back(); }
  // False when the bytes do not fit beside those held: the file is left to the run.
  bool take(std::uint64_t bytes) {
    std::size_t held = shared_.bytes_held.load();
    do {
      if (bytes > shared_.settings.bytes - held) return false;
    } while (
        !shared_.bytes_held.compare_exchange_weak(held, held + static_cast<std::size_t>(bytes)));
    bytes_ = static_cast<std::size_t>(bytes);
    return true;
  }
  void give_back() {
    if (bytes_ == 0) return;
    shared_.bytes_held -= std::exchange(bytes_, 0);
  }
  std::size_t keep() { return std::exchange(bytes_, 0); }

 private:
  Shared& shared_;
  std::size_t bytes_ = 0;
};

// Reads the open file to its end into bytes, asking for one byte more than its size so that the
// end shows at once; the error of the read that failed, with the bytes before it.
std::optional<IoError> read_whole(platform::File& file, std::uint64_t size,
                                  std::vector<char>& bytes) {
  bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t length = 0;
  std::optional<IoError> failed;
  for (;;) {
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);  // grown since it was looked at
    std::expected<std::size_t, IoError> got = file.read(std::span<char>(bytes).subspan(length));
    if (!got) {
      failed = std::move(got.error());
      break;
    }
    if (*got == 0) break;
    length += *got;
  }
  bytes.resize(length);
  return failed;
}

}  // namespace

struct PipelineReading {
  // Takes the steps of one job that the run would take, in its order, as far as their outcome is
  // sure to be the run's own; returns the bytes of the window the job keeps until the run takes
  // it.
  static std::size_t read_job(JobFiles& files, Shared& shared, std::vector<char>& buffer);
  // A thread's life: it takes the next job while there is room ahead of the run, until the end.
  static void work(Shared& s, std::size_t self);
};

std::size_t PipelineReading::read_job(JobFiles& files, Shared& shared, std::vector<char>& buffer) {
  std::optional<std::expected<platform::OpenedAhead, IoError>> chart =
      platform::open_ahead(files.chart_path_);
  if (!chart) return 0;
  if (!*chart) {
    files.chart_opened_ = std::unexpected(std::move(chart->error()));
    return 0;
  }
  // Both files are asked for before the chart is read, so that the disk serves both at once.
  // Asked for, the chart also comes in whole: a plain read of a file on a busy disk may be
  // served a page at a time (Linux drops the readahead of a read that covers the whole file when
  // a FUSE mount has many requests in flight, and then fetches each page on its own). Where the
  // charts come from memory, asking costs more than it saves.
  if (shared.reads_wait()) platform::advise_will_read((*chart)->file);
  std::optional<std::expected<platform::OpenedAhead, IoError>> score =
      platform::open_ahead(files.score_path_);
  if (score && *score) platform::advise_will_read((*score)->file);
  {
    Reservation chart_bytes(shared);
    // A chart too large for what the window has left is read and hashed by the run.
    if (!chart_bytes.take((*chart)->size + 1)) return 0;
    files.chart_opened_.emplace();
    const auto started = std::chrono::steady_clock::now();
    std::optional<IoError> failed = read_whole((*chart)->file, (*chart)->size, buffer);
    shared.reads_timed.fetch_add(1, std::memory_order_relaxed);
    if (std::chrono::steady_clock::now() - started > shared.settings.slow_read)
      shared.reads_slow.fetch_add(1, std::memory_order_relaxed);
    chart.reset();
    if (failed) {
      files.hash_ = std::unexpected(std::move(*failed));
      return 0;
    }
    std::shared_lock<std::shared_mutex> digest(shared.digest);
    if (shared.stop) return 0;
    try {
      files.hash_ = chart_hash_of_bytes(buffer);
    } catch (...) {
      files.digest_failure_ = std::current_exception();
    }
    // Still under the lock: a thread left behind at the end of the run then holds nothing of
    // the crypto library, whose teardown at exit would otherwise leave the thread's state unfreed.
    platform::release_digest_state();
  }
  if (buffer.capacity() > kKeptBuffer) std::vector<char>().swap(buffer);
  if (files.digest_failure_) return 0;

  // The run dates the score file and then opens it: both come from one open here, and are left
  // to the run together.
  if (!score || !*score) return 0;
  Reservation score_bytes(shared);
  if (!score_bytes.take((*score)->size + 1)) return 0;
  ScoreFileBytes read;
  read.error = read_whole((*score)->file, (*score)->size, read.bytes);
  files.modified_ = (*score)->modified;
  files.score_ = std::move(read);
  return score_bytes.keep();
}

namespace {

// Wakes the threads waiting for room once half of the window is free: once for many jobs, not
// for each.
void wake_for_room(Shared& s) {
  const std::size_t half = std::max<std::size_t>(1, s.settings.jobs_ahead / 2);
  if (s.waiting_for_room > 0 && s.next + half <= s.first + s.settings.jobs_ahead)
    s.room.notify_all();
}

}  // namespace

void PipelineReading::work(Shared& s, std::size_t self) {
  std::vector<char> buffer;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    ++s.waiting_for_room;
    s.room.wait(lock, [&] {
      return s.stop || s.next >= s.jobs.size() || s.next < s.first + s.settings.jobs_ahead;
    });
    --s.waiting_for_room;
    if (s.stop || s.next >= s.jobs.size()) return;
    const std::size_t job = s.next++;
    Shared::Slot& slot = s.slots.emplace_back();
    JobFiles files(s.jobs[job]);
    s.in_flight[self] = true;
    lock.unlock();

    std::size_t kept = 0;
    try {
      kept = read_job(files, s, buffer);
    } catch (...) {
      // Out of memory: the run takes every step of this job itself.
      files.forget();
      kept = 0;
    }

    lock.lock();
    s.in_flight[self] = false;
    if (s.stop) return;
    slot.files.emplace(std::move(files));
    slot.bytes = kept;
    if (s.watched) s.done.notify_all();
  }
}

void JobFiles::forget() {
  chart_opened_.reset();
  chart_.reset();
  hash_.reset();
  digest_failure_ = nullptr;
  modified_.reset();
  score_.reset();
}

ReadingPipeline::Settings ReadingPipeline::default_settings() {
  Settings settings;
  if (const char* value = std::getenv(std::string(kThreadsVariable).c_str())) {
    const std::string_view text(value);
    std::size_t threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (error == std::errc() && end == text.data() + text.size()) {
      settings.threads = threads;
      settings.threads_on_disk = threads;
    }
  }
  return settings;
}

ReadingPipeline::ReadingPipeline(const std::vector<ImportJob>& jobs, const Settings& settings)
    : jobs_(jobs) {
  // Each thread holds a chart and a score file open at once.
  const std::size_t most = std::min({std::max(settings.threads, settings.threads_on_disk),
                                     jobs.size(), std::max<std::size_t>(1, settings.jobs_ahead)});
  const std::size_t threads = platform::files_to_spare(2 * most) / 2;
  if (threads == 0 || settings.threads == 0) return;
  shared_ = std::make_shared<Shared>(jobs, settings, threads);
  start_threads(settings.threads);
  if (threads_.empty()) {
    shared_.reset();
    return;
  }
  grown_ = threads_.size() >= threads;
}

void ReadingPipeline::start_threads(std::size_t count) {
  count = std::min(count, shared_->in_flight.size());
  while (threads_.size() < count) {
    try {
      threads_.emplace_back(
          [shared = shared_, i = threads_.size()] { PipelineReading::work(*shared, i); });
    } catch (const std::system_error&) {
      grown_ = true;
      return;  // no more threads to be had: those there are read ahead
    }
  }
}

ReadingPipeline::~ReadingPipeline() {
  if (!shared_) return;
  std::vector<bool> busy;
  {
    std::unique_lock<std::shared_mutex> digest(shared_->digest);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    busy = shared_->in_flight;
  }
  shared_->room.notify_all();
  // A thread inside a read may wait on a slow disk for long: it is left to finish on its own,
  // and the run ends without it.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (busy[i]) {
      threads_[i].detach();
    } else {
      threads_[i].join();
    }
  }
}

JobFiles ReadingPipeline::take(std::size_t job) {
  if (!shared_) return JobFiles(jobs_[job]);
  Shared& s = *shared_;
  if (!grown_ && s.reads_wait()) {
    grown_ = true;
    start_threads(s.settings.threads_on_disk);
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.next <= job) {
    // No thread took it yet: the run reads it itself, and the threads go on after it.
    s.next = job + 1;
    s.first = job + 1;
    wake_for_room(s);
    return JobFiles(jobs_[job]);
  }
  s.watched = true;
  s.done.wait(lock, [&] { return s.slots.front().files.has_value(); });
  s.watched = false;
  Shared::Slot slot = std::move(s.slots.front());
  s.slots.pop_front();
  s.bytes_held -= slot.bytes;
  s.first = job + 1;
  wake_for_room(s);
  if (!slot.files) throw std::logic_error("a job was taken before it was read");
  return std::move(*slot.files);
}

bool ReadingPipeline::wait_until_read(std::size_t jobs,
                                      std::chrono::steady_clock::time_point deadline) {
  if (!shared_) return false;
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.watched = true;
  const bool read = s.done.wait_until(lock, deadline, [&] {
    const std::size_t end = std::min({jobs, s.jobs.size(), s.first + s.settings.jobs_ahead});
    if (s.next < end) return false;
    for (std::size_t k = s.first; k < end; ++k)
      if (!s.slots[k - s.first].files) return false;
    return true;
  });
  s.watched = false;
  return read;
}

}  // namespace pelta
