#include "reading_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace pelta {

std::expected<void, IoError> JobFiles::open_chart() {
  if (chart_opened_) return {};
  const platform::FileTime began = platform::clock_time();
  platform::FileLook look;
  std::expected<platform::File, IoError> opened =
      platform::open_for_reading(job_->chart_path, &look);
  if (!opened) return std::unexpected(std::move(opened.error()));
  chart_ = std::move(*opened);
  chart_start_ = ReadingStart{began, look};
  chart_opened_ = true;
  return {};
}

std::optional<std::string> JobFiles::chart_hash() {
  if (hash_) {
    using OneVersion = std::expected<std::optional<ChartDigest>, IoError>;
    if (!*hash_) return chart_hash_from(OneVersion(std::unexpect, std::move(hash_->error())));
    return chart_hash_from(OneVersion(std::optional(**hash_)));
  }
  // One version, read by a thread whose digest failed: the run's own digest decides.
  if (chart_whole_) return chart_hash_of_bytes(chart_bytes_.bytes());
  if (!chart_) throw std::logic_error("a chart is hashed before it was opened");
  return chart_hash_from(chart_digest_of_one_version(*chart_, chart_bytes_,
                                                     std::exchange(chart_start_, std::nullopt)));
}

std::int64_t JobFiles::play_timestamp() {
  if (modified_) return play_timestamp_from(*modified_);
  return play_timestamp_of(job_->score_path);
}

std::expected<std::optional<ScoreLines>, IoError> JobFiles::score_lines() {
  if (score_whole_ && score_start_)
    return ScoreLines{ScoreLineReader(std::move(score_bytes_)), score_start_->before.modified};
  if (!score_) return read_score_lines_of_one_version(job_->score_path);
  // Opened by a thread, which opens only regular files: read on, or again, as one version.
  std::expected<std::optional<ScoreFileVersion>, IoError> version = read_score_file_version(
      *score_, std::move(score_bytes_), std::exchange(score_start_, std::nullopt));
  score_.reset();
  if (!version) return std::unexpected(std::move(version.error()));
  std::optional<ScoreFileVersion>& held_still = *version;
  if (!held_still) return std::optional<ScoreLines>();
  return ScoreLines{ScoreLineReader(std::move(held_still->read)), held_still->modified};
}

// What a slot holds moves under the lock, where nothing may throw.
static_assert(std::is_nothrow_move_constructible_v<JobFiles>);
static_assert(std::is_nothrow_move_assignable_v<JobFiles>);

struct ReadingPipeline::Shared {
  Shared(const std::vector<ImportJob>& list, const Settings& fitted, std::size_t files_allowed,
         std::size_t most_threads)
      : jobs(list),
        settings(fitted),
        files(files_allowed),
        slots(std::max<std::size_t>(1, fitted.jobs_ahead)),
        busy(most_threads, false) {}

  // True once a quarter or more of at least 32 chart reads waited longer than slow_read: the
  // charts come from a disk, not from memory.
  bool reads_wait() const {
    const std::size_t timed = reads_timed.load(std::memory_order_relaxed);
    return timed >= 32 && reads_slow.load(std::memory_order_relaxed) * 4 >= timed;
  }
  bool ended() const { return stop.load(std::memory_order_relaxed); }

  // The place of a job a thread took: what it found, once it is done.
  struct Slot {
    enum class State : char { Free, Reading, Read };
    State state = State::Free;
    std::optional<JobFiles> files;  // nothing when read: the run takes every step itself
    std::size_t bytes = 0;          // of the window, held until the run takes the job
    std::size_t files_open = 0;     // of the files the pipeline may hold, likewise
  };

  // Read only under mutex and only while stop is false: the run's list may be gone after that.
  const std::vector<ImportJob>& jobs;
  const Settings settings;  // fitted to the process's limits
  const std::size_t files;  // the files open the pipeline may hold, in threads and slots

  std::mutex mutex;
  std::condition_variable room;  // the threads wait here for the window to move
  std::condition_variable done;  // the run (or a test) waits here for a job to be read
  std::atomic<bool> stop{false};
  std::size_t first = 0;  // the run's next job
  std::size_t next = 0;   // the next job a thread takes
  // A ring, made once so that nothing is allocated under the lock: job k in slots[k % size],
  // for the jobs first .. next - 1.
  std::vector<Slot> slots;
  std::size_t files_open = 0;  // two for each job a thread works on, then what its slot holds
  // Counted apart from the lock, which a thread then takes only to take a job and to give it back.
  std::atomic<std::size_t> bytes_held{0};
  std::vector<char> busy;  // per thread that may start: at work on a job, outside the lock
  std::size_t started = 0;
  std::atomic<std::size_t> reads_timed{0};  // chart reads the threads made
  std::atomic<std::size_t> reads_slow{0};   // of which waited longer than settings.slow_read
  std::size_t waiting_for_room = 0;
  bool watched = false;  // the run or a test waits for a job to be read

  // Held (shared) while a thread computes a digest, and (exclusive) by the end of the run, so
  // that no digest starts after it: the crypto library is torn down at exit.
  std::shared_mutex digest;

  Slot& slot_of(std::size_t job) { return slots[job % slots.size()]; }
  // A thread may take the next job: it lies within the jobs ahead of the run, and the files of
  // one more job fit.
  bool room_for_a_job() const { return next < first + slots.size() && files_open + 2 <= files; }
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
  // Holds total bytes from now on; false when the bytes beyond those held already do not fit
  // beside what the window holds.
  bool grow_to(std::uint64_t total) {
    if (total <= bytes_) return true;
    const std::uint64_t more = total - bytes_;
    std::size_t held = shared_.bytes_held.load();
    do {
      if (more > shared_.settings.bytes - held) return false;
    } while (
        !shared_.bytes_held.compare_exchange_weak(held, held + static_cast<std::size_t>(more)));
    bytes_ = static_cast<std::size_t>(total);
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

// The buffer a thread keeps from one chart to the next.
struct KeptBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

}  // namespace

struct PipelineReading {
  // Takes the steps of one job that the run would take, in its order, as far as their outcome is
  // sure to be the run's own and the bounds allow. Whatever it leaves in files, also when an
  // exception (std::bad_alloc, a failed digest) ends it, is a state the run goes on from.
  static void read_job(JobFiles& files, const std::string& chart_path,
                       const std::string& score_path, Shared& shared, KeptBuffer& kept,
                       Reservation& chart_bytes, Reservation& score_bytes);
  // Reads the opened chart once in the run's pieces, and hashes it when that reading is one
  // version; false when the run is to read on (the window has no room) or again (the chart
  // changed), the read failed or the run has ended.
  static bool read_chart(JobFiles& files, platform::File& file, const ReadingStart& start,
                         Shared& shared, KeptBuffer& kept, Reservation& bytes);
  // Reads the opened score file once in the run's pieces, as far as the window has room, and
  // keeps it when that reading is one version.
  static void read_score(JobFiles& files, platform::File& file, const ReadingStart& start,
                         Shared& shared, Reservation& bytes);
  // A thread's life: it takes the next job while there is room ahead of the run, until the end.
  static void work(Shared& s, std::size_t self) noexcept;
};

void PipelineReading::read_job(JobFiles& files, const std::string& chart_path,
                               const std::string& score_path, Shared& shared, KeptBuffer& kept,
                               Reservation& chart_bytes, Reservation& score_bytes) {
  if (shared.ended()) return;
  std::optional<platform::OpenedAhead> chart = platform::open_ahead(chart_path);
  if (!chart) return;
  files.chart_opened_ = true;
  platform::File& chart_file = files.chart_.emplace(std::move(chart->file));
  const ReadingStart chart_start{chart->began, chart->look};
  files.chart_start_ = chart_start;
  // Both files are asked for before the chart is read, so that the disk serves both at once.
  // Asked for, the chart also comes in whole: a plain read of a file on a busy disk may be
  // served a page at a time (Linux drops the readahead of a read that covers the whole file when
  // a FUSE mount has many requests in flight, and then fetches each page on its own). Where the
  // charts come from memory, asking costs more than it saves.
  if (shared.reads_wait()) platform::advise_will_read(chart_file);
  if (shared.ended()) return;
  // The run dates the score file and then opens it: both come from one open here.
  std::optional<platform::OpenedAhead> score = platform::open_ahead(score_path);
  platform::File* score_file = nullptr;
  ReadingStart score_start{};
  if (score) {
    files.modified_ = score->look.modified;
    score_start = ReadingStart{score->began, score->look};
    files.score_start_ = score_start;
    score_file = &files.score_.emplace(std::move(score->file));
    platform::advise_will_read(*score_file);
  }
  const bool hashed = read_chart(files, chart_file, chart_start, shared, kept, chart_bytes);
  // A chart the run reads on, or again, is no reason to leave its score file; one that failed
  // is: the run ends there, unless it is a dry run, which reads the score file at its turn.
  if (score_file != nullptr && (hashed || !files.hash_))
    read_score(files, *score_file, score_start, shared, score_bytes);
}

namespace {

// Hands a file whose reading changed back to the run at its start, to be read again there; where
// it cannot go back, the run opens it again.
void give_back_at_start(std::optional<platform::File>& file, std::optional<ReadingStart>& start) {
  start.reset();
  if (!file || !platform::read_again_from_start(*file)) file.reset();
}

// What one reading that ended (at the end of the file, or on a failed read) is worth, by the
// looks before and after it. A look that fails leaves the file to the run, whose own looks say
// why.
ReadVerdict judge_one_reading(platform::File& file, const ReadingStart& start, bool read_failed) {
  std::expected<platform::FileLook, IoError> after = platform::look_at(file);
  if (!after) return ReadVerdict::ReadAgain;
  // The first reading: none before it to compare with.
  return judge_reading(ReadingLooks{start, *after, platform::clock_time()}, read_failed, false);
}

}  // namespace

bool PipelineReading::read_chart(JobFiles& files, platform::File& file, const ReadingStart& start,
                                 Shared& shared, KeptBuffer& kept, Reservation& bytes) {
  ChartBytes& chart = files.chart_bytes_;
  // A chart too large for what the window has left is read and hashed by the run.
  if (!bytes.grow_to(ChartBytes::first_capacity(start.before.size))) return false;
  chart.begin(start.before.size, std::move(kept.data), std::exchange(kept.size, 0));
  const auto started = std::chrono::steady_clock::now();
  std::optional<IoError> failed;
  while (!chart.ended()) {
    if (shared.ended() || !bytes.grow_to(chart.capacity_for_next_piece())) return false;
    std::expected<void, IoError> read = chart.read_piece(file);
    if (!read) {
      failed = std::move(read.error());
      break;
    }
  }
  shared.reads_timed.fetch_add(1, std::memory_order_relaxed);
  if (std::chrono::steady_clock::now() - started > shared.settings.slow_read)
    shared.reads_slow.fetch_add(1, std::memory_order_relaxed);
  if (judge_one_reading(file, start, failed.has_value()) == ReadVerdict::ReadAgain) {
    // Changed while it was read: the run reads it again (or opens it again, where it could not
    // go back to the start).
    give_back_at_start(files.chart_, files.chart_start_);
    files.chart_opened_ = files.chart_.has_value();
    kept.data = chart.release(kept.size);
    if (kept.size > ReadingPipeline::kKeptBuffer) kept = KeptBuffer{};
    bytes.give_back();
    return false;
  }
  files.chart_.reset();
  files.chart_start_.reset();
  if (failed) {
    files.hash_ = std::unexpected(std::move(*failed));
    return false;
  }
  {
    std::shared_lock<std::shared_mutex> digest(shared.digest);
    if (shared.ended()) return false;
    // Released on every way out, still under the lock: a thread left behind at the end of the
    // run then holds nothing of the crypto library, whose teardown at exit would otherwise leave
    // the thread's state unfreed. A digest that fails leaves the bytes to the run's own.
    struct Release {
      ~Release() { platform::release_digest_state(); }
    } release;
    files.chart_whole_ = true;
    files.hash_ = chart_digest_of_bytes(chart.bytes());
    files.chart_whole_ = false;
  }
  kept.data = chart.release(kept.size);
  if (kept.size > ReadingPipeline::kKeptBuffer) kept = KeptBuffer{};
  bytes.give_back();
  return true;
}

void PipelineReading::read_score(JobFiles& files, platform::File& file, const ReadingStart& start,
                                 Shared& shared, Reservation& bytes) {
  ScoreFileBytes& read = files.score_bytes_;
  const std::uint64_t size = start.before.size;
  // The bytes the size promises, and one more that shows the end.
  if (size >= std::numeric_limits<std::size_t>::max() / 2 || !bytes.grow_to(size + 1)) return;
  read.bytes.reserve(static_cast<std::size_t>(size) + 1);
  char piece[kScoreReadBufferSize];
  std::optional<IoError> failed;
  for (;;) {
    if (shared.ended()) return;
    std::expected<std::size_t, IoError> got = file.read(std::span<char>(piece));
    if (!got) {
      failed = std::move(got.error());
      break;
    }
    if (*got == 0) break;
    if (*got > read.bytes.capacity() - read.bytes.size()) {
      // More than its size said: it grew, or it is one of the system's files that show no size.
      // The run reads it from its start.
      give_back_at_start(files.score_, files.score_start_);
      read = ScoreFileBytes{};
      return;
    }
    read.bytes.insert(read.bytes.end(), piece, piece + *got);
  }
  if (judge_one_reading(file, start, failed.has_value()) == ReadVerdict::ReadAgain) {
    give_back_at_start(files.score_, files.score_start_);
    read = ScoreFileBytes{};
    return;
  }
  read.ended = !failed;
  read.error = std::move(failed);
  files.score_whole_ = true;
  files.score_.reset();
}

namespace {

// Wakes the threads waiting for room once half of the jobs ahead are free (once for many jobs,
// not for each), or when files were given back.
void wake_for_room(Shared& s, bool files_given_back) {
  if (s.waiting_for_room == 0) return;
  const std::size_t half = std::max<std::size_t>(1, s.slots.size() / 2);
  if (files_given_back || s.next + half <= s.first + s.slots.size()) s.room.notify_all();
}

}  // namespace

void PipelineReading::work(Shared& s, std::size_t self) noexcept {
  KeptBuffer kept;
  // The paths of the job at work, copied under the lock: the run's list may be gone once the run
  // has ended. Kept from job to job, so that their memory is had once.
  std::string chart_path;
  std::string score_path;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    ++s.waiting_for_room;
    if (s.watched) s.done.notify_all();  // a test may wait for the threads to have stopped
    s.room.wait(lock, [&] { return s.stop || s.next >= s.jobs.size() || s.room_for_a_job(); });
    --s.waiting_for_room;
    if (s.stop || s.next >= s.jobs.size()) return;
    const std::size_t job = s.next++;
    Shared::Slot& slot = s.slot_of(job);
    slot.state = Shared::Slot::State::Reading;
    s.files_open += 2;
    s.busy[self] = true;
    std::optional<JobFiles> files;
    try {
      chart_path.assign(s.jobs[job].chart_path);
      score_path.assign(s.jobs[job].score_path);
      files.emplace(JobFiles());
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory for the paths: the run reads the job
    }
    lock.unlock();

    Reservation chart_bytes(s);
    Reservation score_bytes(s);
    if (files) {
      try {
        read_job(*files, chart_path, score_path, s, kept, chart_bytes, score_bytes);
      } catch (...) {  // NOLINT(bugprone-empty-catch): files holds where the run goes on from
      }
    }
    const std::size_t bytes =
        (files && files->chart_bytes_.begun() ? chart_bytes.keep() : 0) +
        (files && files->score_bytes_.bytes.capacity() > 0 ? score_bytes.keep() : 0);
    chart_bytes.give_back();
    score_bytes.give_back();

    lock.lock();
    if (s.stop) {
      // Still counted busy, so the end of the run does not wait for what is left: closing the
      // files, which on a file system that no longer answers may take as long as a read.
      s.bytes_held -= bytes;
      lock.unlock();
      return;
    }
    s.busy[self] = false;
    const std::size_t open = files ? files->files_open() : 0;
    s.files_open -= 2 - open;
    slot.files = std::move(files);
    slot.bytes = bytes;
    slot.files_open = open;
    slot.state = Shared::Slot::State::Read;
    if (s.watched) s.done.notify_all();
  }
}

ReadingPipeline::Settings ReadingPipeline::settings_for(std::optional<std::size_t> readers) {
  Settings settings;
  if (readers) {
    settings.threads = *readers;
    settings.threads_on_disk = *readers;
  }
  return settings;
}

ReadingPipeline::ReadingPipeline(const std::vector<ImportJob>& jobs, const Settings& settings)
    : jobs_(jobs) {
  if (settings.threads == 0 || jobs.empty()) return;
  Settings fitted = settings;
  fitted.jobs_ahead = std::max<std::size_t>(1, fitted.jobs_ahead);
  std::size_t most =
      std::min({std::max(fitted.threads, fitted.threads_on_disk), jobs.size(), fitted.jobs_ahead});
  // An eighth of what the process has left of its limits, so that the run keeps the rest.
  std::size_t files = std::numeric_limits<std::size_t>::max();
  const platform::Headroom left = platform::headroom();
  if (left.files) {
    files = *left.files / 8;
    most = std::min(most, files < 4 ? 0 : files / 2);
  }
  if (left.bytes) {
    const std::uint64_t share = *left.bytes / 8;
    fitted.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(fitted.bytes, share / 2));
    most = std::min<std::size_t>(most, (share - fitted.bytes) / kThreadBytes);
  }
  if (most == 0) return;
  fitted.threads = std::min(fitted.threads, most);
  fitted.threads_on_disk = std::min(fitted.threads_on_disk, most);
  // What the pipeline needs before it starts: without it, the run reads every file itself.
  try {
    shared_ = std::make_shared<Shared>(jobs, fitted, files, most);
    threads_.reserve(most);
  } catch (const std::bad_alloc&) {
    shared_.reset();
    return;
  }
  start_threads(fitted.threads);
  if (threads_.empty()) {
    shared_.reset();
    return;
  }
  grown_ = threads_.size() >= most;
}

void ReadingPipeline::start_threads(std::size_t count) {
  count = std::min(count, shared_->busy.size());
  while (threads_.size() < count) {
    std::optional<platform::ReaderThread> thread = [&]() -> std::optional<platform::ReaderThread> {
      try {
        return platform::ReaderThread::start(
            [shared = shared_, i = threads_.size()] { PipelineReading::work(*shared, i); });
      } catch (const std::bad_alloc&) {  // no memory for what the thread is handed
        return std::nullopt;
      }
    }();
    if (!thread) {
      grown_ = true;
      return;  // no more threads to be had: those there are read ahead
    }
    threads_.push_back(std::move(*thread));
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->started;
  }
}

ReadingPipeline::~ReadingPipeline() {
  if (!shared_) return;
  Shared& s = *shared_;
  {
    std::unique_lock<std::shared_mutex> digest(s.digest);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
  }
  s.room.notify_all();
  // A thread inside a read may wait on a slow disk for long: it is left to finish on its own,
  // and the run ends without it. One that is not busy now never will be again.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      busy = s.busy[i] != 0;
    }
    if (busy) {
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
  std::optional<JobFiles> files;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.next <= job) {
      // No thread took it yet: the run reads it itself, and the threads go on after it.
      s.next = job + 1;
      s.first = job + 1;
      wake_for_room(s, false);
    } else {
      Shared::Slot& slot = s.slot_of(job);
      s.watched = true;
      s.done.wait(lock, [&] { return slot.state == Shared::Slot::State::Read; });
      s.watched = false;
      files = std::move(slot.files);
      slot.files.reset();
      slot.state = Shared::Slot::State::Free;
      s.bytes_held -= std::exchange(slot.bytes, 0);
      // The files the job holds are the run's now, as if it had opened them itself.
      const std::size_t given_back = std::exchange(slot.files_open, 0);
      s.files_open -= given_back;
      s.first = job + 1;
      wake_for_room(s, given_back > 0);
    }
  }
  if (!files) return JobFiles(jobs_[job]);
  files->job_ = &jobs_[job];
  return std::move(*files);
}

bool ReadingPipeline::wait_until_read(std::size_t jobs,
                                      std::chrono::steady_clock::time_point deadline) {
  if (!shared_) return false;
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.watched = true;
  const bool read = s.done.wait_until(lock, deadline, [&] {
    for (std::size_t k = s.first; k < s.next; ++k)
      if (s.slot_of(k).state != Shared::Slot::State::Read) return false;
    const std::size_t end = std::min({jobs, s.jobs.size(), s.first + s.slots.size()});
    // Short of end only where every thread waits for room: the files it may hold are held.
    return s.next >= end || s.waiting_for_room == s.started;
  });
  s.watched = false;
  return read;
}

std::size_t ReadingPipeline::window_bytes() const { return shared_ ? shared_->settings.bytes : 0; }

std::size_t ReadingPipeline::files_allowed() const { return shared_ ? shared_->files : 0; }

}  // namespace pelta
