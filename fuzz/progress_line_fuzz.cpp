// The progress line for arbitrary counts, totals, times, widths and glyphs: a line with a bar
// has exactly width - 1 characters before its padding and never more than width in all; a line
// without a bar is the counter and the suffix alone, padded to the width in bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "progress.hpp"
#include "utf8.hpp"

namespace {

// Widths beyond any screen only make the padding longer.
constexpr std::size_t kMaxWidth = 2048;

// One character of any length in UTF-8, chosen by the input.
std::string glyph(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::string(1, static_cast<char>(input.ConsumeIntegralInRange(0x20, 0x7E)));
    case 1:
      return "\xC3\xA9";  // é
    case 2:
      return "\xE2\x96\x8C";  // ▌
    default:
      return "\xF0\x9F\x8E\xB5";  // 🎵
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto total = input.ConsumeIntegral<std::uint64_t>();
  // The display draws only while count is at most total; render is held to that too.
  const auto count = input.ConsumeIntegralInRange<std::uint64_t>(0, total);
  const std::chrono::nanoseconds elapsed(input.ConsumeIntegral<std::int64_t>());
  const std::size_t width = input.ConsumeIntegralInRange<std::size_t>(0, kMaxWidth);
  pelta::Glyphs glyphs;
  for (std::string& g : glyphs) g = glyph(input);

  const std::string line = pelta::ProgressDisplay::render(count, total, elapsed, width, glyphs);
  const std::string bare = pelta::ProgressDisplay::render(count, total, elapsed, 0, glyphs);
  fuzz::check(pelta::is_valid_utf8(line), "the line is UTF-8");
  fuzz::check(bare.find(' ') != std::string::npos && !bare.ends_with(' '),
              "without a window the line is counter and suffix, unpadded");
  const std::size_t bare_chars = pelta::count_chars(bare);

  std::string_view text = line;
  if (text.size() > width) fuzz::check(!text.ends_with(' '), "only a short line is padded");
  while (text.size() > bare.size() && text.ends_with(' ')) text.remove_suffix(1);
  if (bare_chars + 3 < width) {
    fuzz::check(pelta::count_chars(text) == width - 1,
                "a line with a bar has width - 1 characters");
    fuzz::check(pelta::count_chars(line) <= width, "a line with a bar fits its window");
  } else {
    fuzz::check(text == bare, "a line without a bar is counter and suffix");
    fuzz::check(line.size() == std::max(width, bare.size()), "it is padded to the width in bytes");
  }
  return 0;
}
