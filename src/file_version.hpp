// Reading a file that another program may be writing at the same moment (the game, left running
// while the import runs): a file is taken as one version, the bytes it held between two looks at
// it that saw nothing change, read again a few times while it changes, or not at all.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "errors.hpp"
#include "platform/platform.hpp"

namespace pelta {

// What names a file that never held still while it was read, in the lists, the report and the
// error of its job.
inline constexpr std::string_view kChangedWhileReadText = "changed while it was read";

// When a reading of a file began and how the file looked then.
struct ReadingStart {
  platform::FileTime began;  // the clock, before the look
  platform::FileLook before;
};

// The looks around one reading of a whole file.
struct ReadingLooks {
  ReadingStart start;
  platform::FileLook after;
  platform::FileTime ended;  // the clock, after the look after the reading
};

enum class ReadVerdict { OneVersion, ReadAgain };

// Whether one reading of a whole file gave one version of it:
// - a stream (a fifo, a device) has no versions: what it gave is all there is;
// - a file that looked otherwise after the reading than before it changed while it was read:
//   read it again;
// - a file whose last change lies within a step of the file system's clock of the reading
//   (near_reading) may have been written during the reading without a look showing it, as a
//   write in the same tick leaves the size and the times as they were: it is one version only
//   when the reading before this one held still too and looked and read the same
//   (same_as_last); otherwise read it again;
// - a reading that ended on a failed read is judged by its looks alone, so that a disk failing
//   the same read every time ends the run at the same line whenever the file was read.
ReadVerdict judge_reading(const ReadingLooks& looks, bool read_failed, bool same_as_last);

// The step of the clock a file system took a time with, as far as the time shows it: two seconds
// (FAT's) for a whole second, otherwise a few ticks of the system's clock, which sets a file's
// times at its ticks (every 1 to 16 ms) rather than to the nanosecond.
std::chrono::nanoseconds clock_step_of(platform::FileTime time);

// True when time lies within its clock step of the span from the reading's start to its end.
bool near_reading(platform::FileTime time, const ReadingLooks& looks);

// The readings of one file at most, and the wait before each after the first: short enough that
// a file written now and then costs a player nothing that shows, long enough for a program that
// writes a file in several pieces to have written the last one.
inline constexpr int kReadings = 5;
std::chrono::milliseconds wait_before_reading(int reading);

// The clock the readings are timed by and the wait between them: the system's, unless a test
// has its own.
struct ReadingClock {
  std::function<platform::FileTime()> now = platform::clock_time;
  std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
  };
};
inline const ReadingClock system_reading_clock;

// Reads an open file whole as one version: a reading, then, while judge_reading says to read
// again, more readings from the file's start, each after its wait, kReadings in all. started:
// when and how the file was looked at as a reading already under way began (nothing: none is,
// and the file is at its start). read_whole(start) reads the file on from where it is to its end
// and returns what it gave, comparable with ==; read_failed(reading) tells whether a read failed.
// Gives the reading that is one version, with its start; nothing when the file changed at every
// reading. The error is that of a look at the file or of going back to its start.
template <typename ReadWhole, typename ReadFailed>
auto read_one_version(platform::File& file, std::optional<ReadingStart> started,
                      ReadWhole&& read_whole, ReadFailed&& read_failed,
                      const ReadingClock& clock = system_reading_clock)
    -> std::expected<std::optional<std::pair<
                         decltype(read_whole(std::declval<const ReadingStart&>())), ReadingStart>>,
                     IoError> {
  using Reading = decltype(read_whole(std::declval<const ReadingStart&>()));
  // The reading before this one, when it held still.
  std::optional<std::pair<Reading, platform::FileLook>> last;
  for (int reading = 1; reading <= kReadings; ++reading) {
    if (!started) {
      if (reading > 1) {
        clock.wait(wait_before_reading(reading));
        if (std::expected<void, IoError> back = platform::read_again_from_start(file); !back)
          return std::unexpected(std::move(back.error()));
      }
      const platform::FileTime began = clock.now();
      std::expected<platform::FileLook, IoError> before = platform::look_at(file);
      if (!before) return std::unexpected(std::move(before.error()));
      started = ReadingStart{began, *before};
    }
    Reading got = read_whole(*started);
    std::expected<platform::FileLook, IoError> after = platform::look_at(file);
    if (!after) return std::unexpected(std::move(after.error()));
    const ReadingLooks looks{*started, *after, clock.now()};
    const bool same_as_last = last && last->second == looks.start.before && last->first == got;
    if (judge_reading(looks, read_failed(got), same_as_last) == ReadVerdict::OneVersion)
      return std::pair<Reading, ReadingStart>(std::move(got), *started);
    if (looks.start.before == looks.after) {
      last.emplace(std::move(got), looks.after);
    } else {
      last.reset();
    }
    started.reset();
  }
  return std::nullopt;
}

}  // namespace pelta
