// The console progress line: counter, bar, percentage, rate and time left, redrawn in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace pelta {

// A monotonic clock reading.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds steady_now();

class ProgressDisplay {
 public:
  // Draws nothing; the start time is read now.
  ProgressDisplay(platform::Console& console, std::uint64_t total,
                  MonotonicClock clock = steady_now);
  // Five characters (not bytes): start, fill, head, empty, end.
  void set_glyphs(std::string_view glyphs);
  // Counts one job and redraws the line while count is at most total. A failed write ends the
  // run with "write() fail", a failed flush with "flush() fail".
  void advance();
  // Completes the count, ends the line and writes text.
  void finish_with(std::string_view text);

  // The line as drawn for the given state (without the leading carriage return).
  static std::string render(std::uint64_t count, std::uint64_t total,
                            std::chrono::nanoseconds elapsed, std::size_t width,
                            const std::string (&glyphs)[5]);

 private:
  void draw();
  platform::Console& console_;
  std::uint64_t total_;
  std::uint64_t count_ = 0;
  MonotonicClock clock_;
  std::chrono::nanoseconds start_time_;
  std::string glyphs_[5] = {"[", "=", ">", "-", "]"};
};

}  // namespace pelta
