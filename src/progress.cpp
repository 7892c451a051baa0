#include "progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "run_end.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

// When standard output is not a console there is no window to measure.
constexpr std::size_t kFallbackWidth = 80;

// Room for any finite double in fixed notation: 309 integer digits, a sign, a point, decimals.
constexpr std::size_t kFixedBufferSize = 400;

// A count as a double in the fewest significant digits that read back as the same double, without
// an exponent: the plain integer up to 2^53, and 2^64 reads 18446744073709552000. (to_chars in
// fixed notation would give the exact 18446744073709551616, just as long and also valid.)
std::string counter_text(std::uint64_t count) {
  char buffer[kFixedBufferSize];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(count),
                              std::chars_format::scientific);
  const std::string_view text(buffer, result.ptr);
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // after "e+"
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  // A whole number: the exponent never leaves digits after the point.
  digits.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  return digits;
}

// to_chars rounds correctly and ignores the locale, unlike printf.
std::string fixed(double value, int decimals) {
  char buffer[kFixedBufferSize];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// A saturating conversion: not a number and negatives give 0, anything past limit gives limit.
// A plain cast would be undefined for those values (0 of 0 jobs gives not a number).
std::size_t to_cells(double value, std::size_t limit) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(limit)) return limit;
  return static_cast<std::size_t>(value);
}

std::string repeated(const std::string& glyph, std::size_t times) {
  std::string text;
  text.reserve(glyph.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += glyph;
  return text;
}

}  // namespace

std::chrono::nanoseconds steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

ProgressDisplay::ProgressDisplay(platform::Console& console, std::uint64_t total,
                                 MonotonicClock clock)
    : console_(console), total_(total), clock_(std::move(clock)), start_time_(clock_()) {}

void ProgressDisplay::set_glyphs(std::string_view glyphs) {
  std::size_t index = 0;
  std::size_t begin = 0;
  while (begin < glyphs.size() && index < glyphs_.size()) {
    // A character runs from its lead byte up to the next byte that is not a continuation byte.
    std::size_t end = begin + 1;
    while (end < glyphs.size() && (static_cast<unsigned char>(glyphs[end]) & 0xC0) == 0x80) ++end;
    glyphs_[index++] = std::string(glyphs.substr(begin, end - begin));
    begin = end;
  }
}

void ProgressDisplay::advance() {
  ++count_;
  if (visible_ && count_ <= total_) draw();
}

void ProgressDisplay::finish_with(std::string_view text) {
  if (!visible_) {
    count_ = std::max(count_, total_);
    write_and_flush(text);
    return;
  }
  if (count_ < total_) {
    count_ = total_;
    draw();
  }
  std::string closing = "\n";
  closing += text;
  write_and_flush(closing);
}

void ProgressDisplay::end_line() {
  if (!visible_ || !drawn_) return;
  write_and_flush("\n");
  visible_ = false;
}

std::string ProgressDisplay::render(std::uint64_t count, std::uint64_t total,
                                    std::chrono::nanoseconds elapsed, std::size_t width,
                                    const Glyphs& glyphs) {
  if (elapsed <= std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds(1);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  const double done = static_cast<double>(count);
  const double all = static_cast<double>(total);
  const double rate = done / seconds;

  double percent = done / (all / 100.0);
  if (std::isnan(percent)) percent = 0;

  std::string suffix = " " + fixed(percent, 2) + " % " + fixed(rate, 2) + "/s";
  if (count > 0 && total > count) {
    const double left = (1.0 / rate) * static_cast<double>(total - count);
    // Decided on the unrounded value: 59.7 seconds still read as seconds.
    if (left < 60) {
      suffix += " " + fixed(left, 0) + "s";
    } else {
      suffix += " " + fixed(left / 60, 0) + "m";
    }
  }

  std::string line = counter_text(count) + " / " + counter_text(total) + " ";

  const std::size_t reserved = count_chars(line) + count_chars(suffix) + 3;
  if (reserved < width) {
    const std::size_t size = width - reserved;
    const std::size_t filled = to_cells(std::ceil((done / all) * static_cast<double>(size)), size);
    const std::size_t empty = size - filled;
    line += glyphs[0];
    if (filled > 0 && empty > 0) {
      line += repeated(glyphs[1], filled - 1);
      line += glyphs[2];
    } else {
      line += repeated(glyphs[1], filled);
    }
    line += repeated(glyphs[3], empty);
    line += glyphs[4];
  }

  line += suffix;
  // Bytes, not characters: a line with multi-byte glyphs is already long enough.
  if (line.size() < width) line.append(width - line.size(), ' ');
  return line;
}

void ProgressDisplay::draw() {
  const auto elapsed = clock_() - start_time_;
  // Asked at every drawing, so a resized window shapes the next line.
  const std::size_t width = console_.width().value_or(kFallbackWidth);
  write_and_flush("\r" + render(count_, total_, elapsed, width, glyphs_));
  drawn_ = true;
}

void ProgressDisplay::write_and_flush(std::string_view text) {
  if (!console_.write(text)) fail("write() fail");
  if (!console_.flush()) fail("flush() fail");
}

}  // namespace pelta
