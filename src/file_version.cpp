#include "file_version.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pelta {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// time moved by delta (less than a minute either way), held at the ends of the range.
platform::FileTime shifted(platform::FileTime time, std::chrono::nanoseconds delta) {
  std::int64_t seconds = delta.count() / kNanosecondsPerSecond;
  std::int64_t nanoseconds =
      static_cast<std::int64_t>(time.nanoseconds) + delta.count() % kNanosecondsPerSecond;
  if (nanoseconds < 0) {
    nanoseconds += kNanosecondsPerSecond;
    --seconds;
  } else if (nanoseconds >= kNanosecondsPerSecond) {
    nanoseconds -= kNanosecondsPerSecond;
    ++seconds;
  }
  std::int64_t moved = 0;
  if (__builtin_add_overflow(time.seconds, seconds, &moved))
    return seconds < 0 ? platform::FileTime{std::numeric_limits<std::int64_t>::min(), 0}
                       : platform::FileTime{std::numeric_limits<std::int64_t>::max(),
                                            static_cast<std::uint32_t>(kNanosecondsPerSecond - 1)};
  return platform::FileTime{moved, static_cast<std::uint32_t>(nanoseconds)};
}

}  // namespace

std::chrono::nanoseconds clock_step_of(platform::FileTime time) {
  // The system's clock ticks every 1 to 10 ms on Linux and every 1 to 16 ms on Windows; a file
  // system that keeps whole seconds, or FAT's two, shows none of the fraction.
  if (time.nanoseconds == 0) return std::chrono::seconds(2);
  return std::chrono::milliseconds(50);
}

bool near_reading(platform::FileTime time, const ReadingLooks& looks) {
  const std::chrono::nanoseconds step = clock_step_of(time);
  return shifted(looks.start.began, -step) <= time && time <= shifted(looks.ended, step);
}

ReadVerdict judge_reading(const ReadingLooks& looks, bool read_failed, bool same_as_last) {
  const platform::FileLook& before = looks.start.before;
  if (!before.regular) return ReadVerdict::OneVersion;
  if (before != looks.after) return ReadVerdict::ReadAgain;
  if (read_failed) return ReadVerdict::OneVersion;
  // A time set by another program (the modification time, which a copy keeps) may lie anywhere;
  // a write during the reading would have set it to the clock's time, so it counts only where it
  // lies near the reading, as the change time always does after a write.
  const bool recent = near_reading(before.changed, looks) || near_reading(before.modified, looks);
  if (!recent || same_as_last) return ReadVerdict::OneVersion;
  return ReadVerdict::ReadAgain;
}

std::chrono::milliseconds wait_before_reading(int reading) {
  // 20, 40, 80, 160 ms: 300 ms in all for a file that never holds still.
  return std::chrono::milliseconds(10 << std::min(reading - 1, 8));
}

}  // namespace pelta
