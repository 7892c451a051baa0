// The console progress line: counter, bar, percentage, rate and time left, redrawn in place on
// standard output after every job, each drawing starting with "\r", without a line feed, flushed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace pelta {

// A monotonic clock reading.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
// std::chrono::steady_clock since its epoch.
std::chrono::nanoseconds steady_now();

// Start, fill, head, empty and end glyph, each one character.
using Glyphs = std::array<std::string, 5>;

class ProgressDisplay {
 public:
  // Draws nothing; the start time is read now and the glyphs are those of "[=>-]".
  ProgressDisplay(platform::Console& console, std::uint64_t total,
                  MonotonicClock clock = steady_now);
  // The first five characters (UTF-8 sequences, not bytes) become start, fill, head, empty and
  // end glyph; a shorter text leaves the glyphs it does not reach as they were. Draws nothing.
  void set_glyphs(std::string_view glyphs);
  // From now on nothing is drawn: advance only counts, and finish_with writes only its text.
  void hide() { visible_ = false; }
  // Counts one job and redraws the line while count is at most total. A failed write ends the
  // run with "write() fail", a failed flush with "flush() fail".
  void advance();
  // When count is below total, completes it and draws the line once more; then writes "\n" and
  // text, and flushes. Failures end the run as for advance.
  void finish_with(std::string_view text);
  // Ends the line drawn so far with "\n", so that other text can follow below it; from then on
  // nothing is drawn, and finish_with writes only its text. Nothing when no line was drawn.
  void end_line();

  // The line as drawn for the given state, without the leading carriage return. An elapsed time
  // of zero or less counts as one nanosecond; width is in console columns.
  static std::string render(std::uint64_t count, std::uint64_t total,
                            std::chrono::nanoseconds elapsed, std::size_t width,
                            const Glyphs& glyphs);

 private:
  void draw();
  void write_and_flush(std::string_view text);

  platform::Console& console_;
  std::uint64_t total_;
  std::uint64_t count_ = 0;
  MonotonicClock clock_;
  std::chrono::nanoseconds start_time_;
  Glyphs glyphs_ = {"[", "=", ">", "-", "]"};
  bool visible_ = true;
  bool drawn_ = false;  // a line has been drawn
};

}  // namespace pelta
