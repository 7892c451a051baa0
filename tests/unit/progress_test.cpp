/*
 * Drives ProgressDisplay against a console and a clock that the test controls, so that the exact
 * text, rate and time left can be checked. A test moves FakeClock, calls advance or finish_with,
 * then reads FakeConsole's events. A drawing takes two entries there, the text and its flush, so
 * drawing i is found at index 2 * i. The table test calls the static render directly and needs
 * neither fake. The last test makes the console fail and reads the message through a global sink,
 * which it has to unset again.
 */
#include "progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "run_end.hpp"

namespace pelta {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The order is opening edge, filled cell, head, empty cell, closing edge, the same order in which
// set_glyphs reads its text.
const Glyphs kDefaultGlyphs = {"[", "=", ">", "-", "]"};
// Filled cell and head are the same character here, so a run of 16 in an expected line is 15
// filled cells and the head. Each glyph is one column wide but three bytes long.
const Glyphs kSystemGlyphs = {"╢", "▌", "▌", "░", "╟"};

// Repeats a whole string, because the fill constructor of std::string repeats a single char and a
// glyph may take several bytes.
std::string times(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// Records what reaches standard output: each write's text, and "<flush>" for each flush.
class FakeConsole : public platform::Console {
 public:
  static constexpr std::string_view kFlush = "<flush>";

  std::vector<std::string> events;
  // An empty value stands for a console that cannot tell its width.
  std::optional<std::size_t> window_width = 79;
  int width_queries = 0;
  bool fail_write = false;
  bool fail_flush = false;

  std::expected<void, IoError> write(std::string_view text) override {
    // A failing call returns before it records anything, so events holds only what got through.
    if (fail_write) return std::unexpected(IoError::from_os(5));
    events.emplace_back(text);
    return {};
  }
  std::expected<void, IoError> flush() override {
    if (fail_flush) return std::unexpected(IoError::from_os(5));
    events.emplace_back(kFlush);
    return {};
  }
  std::expected<std::string, IoError> read_line() override { return std::string(); }
  std::optional<std::size_t> width() override {
    ++width_queries;
    return window_width;
  }
};

// A clock that stands still until the test moves it.
struct FakeClock {
  nanoseconds now = 1000s;  // far from zero, so that only differences can be right
  // The returned function keeps a pointer to this clock, so the clock must outlive the display and
  // stay where it is. The tests declare it before the display for that reason.
  MonotonicClock reader() {
    return [this] { return now; };
  }
};

TEST(ProgressDisplayTest, CreatingAndSettingGlyphsWritesNothing) {
  FakeConsole console;
  FakeClock clock;
  ProgressDisplay display(console, 10, clock.reader());
  display.set_glyphs("╢▌▌░╟");
  EXPECT_TRUE(console.events.empty());
  EXPECT_EQ(console.width_queries, 0);
}

TEST(ProgressDisplayTest, ThirdOfTenJobsAfterOnePointTwoSeconds) {
  FakeConsole console;
  FakeClock clock;
  ProgressDisplay display(console, 10, clock.reader());
  display.set_glyphs("╢▌▌░╟");
  display.advance();
  display.advance();
  // The first two drawings happen with no time elapsed; only this step gives the third one its 1.2
  // seconds.
  clock.now += 1200ms;
  display.advance();

  // At width 79 the bar gets 79 - 1 spare column - 25 columns of text - 2 edges = 51 cells. Of
  // these 30 % is 15.3, giving 15 filled cells and the head, then 35 empty ones. The rate is 3 /
  // 1.2 s = 2.50/s, and the 7 jobs left need 2.8 s, shown as 3s.
  const std::string line = "3 / 10 ╢" + times("▌", 16) + times("░", 35) + "╟ 30.00 % 2.50/s 3s";
  // 25 bytes of ASCII text plus 53 glyphs (51 cells and two edges) of three bytes each: 25 + 159 =
  // 184.
  EXPECT_EQ(line.size(), 184u);
  ASSERT_EQ(console.events.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(console.events[i].substr(0, 1), "\r");
    EXPECT_EQ(console.events[i + 1], FakeConsole::kFlush);
  }
  EXPECT_EQ(console.events[4], "\r" + line);
}

struct RenderCase {
  const char* name;
  std::uint64_t count;
  std::uint64_t total;
  // The unit of the time left is chosen before rounding: 59.7 s is below 60 and reads "60s", while
  // 60 s reads "1m". Minutes are rounded too: 89 s is 1.48 and gives 1m, 100 s is 1.67 and gives
  // 2m.
  nanoseconds elapsed;
  // A width of 1 leaves no room for a bar or padding, so those cases show the bare text, with two
  // spaces where the bar would stand.
  std::size_t width;
  const Glyphs& glyphs;
  std::string line;
};

TEST(ProgressDisplayTest, RendersTheLine) {
  // As a double this value becomes 2^64. The counts print its shortest digits that read back the
  // same, the rate prints it in full to two decimals, hence the two different numbers in the
  // expected line.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Padding counts bytes, not columns. With 25 bytes of text, width 28 leaves 28 - 1 - 25 - 2 = 0
  // cells, so the bar and its edges go and three spaces fill the line. Width 29 leaves one cell,
  // and its three glyphs already bring the line to 34 bytes, so nothing is added.
  const RenderCase cases[] = {
      {"partial bar ends in the head, ASCII line padded by one byte", 3, 10, 1200ms, 79,
       kDefaultGlyphs, "3 / 10 [" + times("=", 15) + ">" + times("-", 35) + "] 30.00 % 2.50/s 3s "},
      {"last job: full bar, no head, no time left", 10, 10, 4s, 79, kDefaultGlyphs,
       "10 / 10 [" + times("=", 52) + "] 100.00 % 2.50/s "},
      {"59.7 seconds left read as seconds", 1, 2, 59700ms, 1, kDefaultGlyphs,
       "1 / 2  50.00 % 0.02/s 60s"},
      {"60 seconds left read as minutes", 1, 2, 60s, 1, kDefaultGlyphs, "1 / 2  50.00 % 0.02/s 1m"},
      {"89 seconds left", 1, 2, 89s, 1, kDefaultGlyphs, "1 / 2  50.00 % 0.01/s 1m"},
      {"100 seconds left", 1, 2, 100s, 1, kDefaultGlyphs, "1 / 2  50.00 % 0.01/s 2m"},
      {"no room for a bar: padded to the width", 3, 10, 1200ms, 28, kSystemGlyphs,
       "3 / 10  30.00 % 2.50/s 3s   "},
      {"room for one cell: three-byte glyphs, no padding", 3, 10, 1200ms, 29, kSystemGlyphs,
       "3 / 10 ╢▌╟ 30.00 % 2.50/s 3s"},
      {"0 of 0 jobs: percentage not a number counts as 0", 0, 0, 1s, 79, kDefaultGlyphs,
       "0 / 0 [" + times("-", 56) + "] 0.00 % 0.00/s "},
      {"no time elapsed counts as one nanosecond", 1, 4, 0ns, 1, kDefaultGlyphs,
       "1 / 4  25.00 % 1000000000.00/s 0s"},
      {"negative elapsed time counts as one nanosecond", 1, 4, -5ns, 1, kDefaultGlyphs,
       "1 / 4  25.00 % 1000000000.00/s 0s"},
      {"huge counts without exponent, shortest round trip", max, max, 1s, 1, kDefaultGlyphs,
       "18446744073709552000 / 18446744073709552000  100.00 % 18446744073709551616.00/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressDisplay::render(c.count, c.total, c.elapsed, c.width, c.glyphs), c.line);
  }
}

TEST(ProgressDisplayTest, SetGlyphsTakesCharactersNotBytes) {
  FakeConsole console;
  console.window_width = 31;
  FakeClock clock;
  ProgressDisplay display(console, 2, clock.reader());
  // Five characters of 1, 2, 4, 2 and 1 bytes; cutting the text by bytes would split the middle
  // ones. Width 31 leaves 31 - 1 - 24 - 2 = 4 cells, and half of them are one filled cell and the
  // head.
  display.set_glyphs("(é😀·)");
  // The display has not drawn yet, so a rate of 1.00/s shows that time counts from its creation,
  // not from the first advance.
  clock.now += 1s;
  display.advance();
  ASSERT_FALSE(console.events.empty());
  EXPECT_EQ(console.events[0], "\r1 / 2 (é😀··) 50.00 % 1.00/s 1s");
}

TEST(ProgressDisplayTest, ShortGlyphTextReplacesOnlyTheGlyphsItReaches) {
  FakeConsole console;
  console.window_width = 31;
  FakeClock clock;
  ProgressDisplay display(console, 2, clock.reader());
  display.set_glyphs("{");
  clock.now += 1s;
  display.advance();
  ASSERT_FALSE(console.events.empty());
  // The other four glyphs are the ones a display starts with. This line has 30 bytes, hence the
  // one space of padding at its end.
  EXPECT_EQ(console.events[0], "\r1 / 2 {=>--] 50.00 % 1.00/s 1s ");
}

TEST(ProgressDisplayTest, AsksForTheWidthAtEveryDrawing) {
  FakeConsole console;
  FakeClock clock;
  ProgressDisplay display(console, 10, clock.reader());
  // With one-byte glyphs a line with a bar has width - 1 bytes and is padded by one.
  const std::optional<std::size_t> widths[] = {40, std::nullopt, 50};
  // The middle entry is the width used when the console gives none: 80.
  const std::size_t expected[] = {40, 80, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    console.window_width = widths[i];
    clock.now += 1s;
    display.advance();
    ASSERT_EQ(console.events.size(), 2 * i + 2);
    // The extra byte is the carriage return before the line.
    EXPECT_EQ(console.events[2 * i].size(), 1 + expected[i]) << "drawing " << i;
  }
  EXPECT_EQ(console.width_queries, 3);
}

TEST(ProgressDisplayTest, AdvancingPastTheTotalDrawsNothing) {
  FakeConsole console;
  FakeClock clock;
  ProgressDisplay display(console, 1, clock.reader());
  display.advance();
  display.advance();
  // Two events are one drawing, so the second call neither wrote nor flushed.
  EXPECT_EQ(console.events.size(), 2u);
}

TEST(ProgressDisplayTest, FinishAfterEveryJobWritesOnlyTheText) {
  FakeConsole console;
  FakeClock clock;
  ProgressDisplay display(console, 2, clock.reader());
  display.advance();
  display.advance();
  display.finish_with("Done\n");
  ASSERT_EQ(console.events.size(), 6u);
  // Drawings end without a line break, so the text brings one in front to leave the progress line
  // standing.
  EXPECT_EQ(console.events[4], "\nDone\n");
  EXPECT_EQ(console.events[5], FakeConsole::kFlush);
}

TEST(ProgressDisplayTest, FinishBeforeTheLastJobDrawsTheFullLineFirst) {
  FakeConsole console;
  console.window_width = 1;
  FakeClock clock;
  ProgressDisplay display(console, 4, clock.reader());
  display.advance();
  clock.now += 2s;
  display.finish_with("Done\n");
  ASSERT_EQ(console.events.size(), 6u);
  // The count jumps from 1 to 4 and the rate follows it: 4 jobs in 2 s. Events 0 and 1 belong to
  // the earlier advance.
  EXPECT_EQ(console.events[2], "\r4 / 4  100.00 % 2.00/s");
  EXPECT_EQ(console.events[4], "\nDone\n");
  EXPECT_EQ(console.events[5], FakeConsole::kFlush);
}

TEST(ProgressDisplayTest, ZeroJobsGiveAnEmptyLineAndDone) {
  FakeConsole console;
  FakeClock clock;
  ProgressDisplay display(console, 0, clock.reader());
  display.set_glyphs("╢▌▌░╟");
  display.finish_with("Done\n");
  EXPECT_EQ(console.events,
            (std::vector<std::string>{"\nDone\n", std::string(FakeConsole::kFlush)}));
}

std::string g_diagnostic;
// Appends, so that a message handed over in several pieces is still collected whole.
void capture(std::string_view text) { g_diagnostic += text; }

struct FailureCase {
  const char* name;
  bool finishing;
  bool fail_write;
  std::string message;
};

TEST(ProgressDisplayTest, FailedWriteOrFlushEndsTheRun) {
  const FailureCase cases[] = {
      {"advance, write", false, true, "write() fail"},
      {"advance, flush", false, false, "flush() fail"},
      {"finish_with, write", true, true, "write() fail"},
      {"finish_with, flush", true, false, "flush() fail"},
  };
  set_diagnostic_sink(capture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_diagnostic.clear();
    FakeConsole console;
    FakeClock clock;
    // With 0 jobs finish_with has no full line to draw first, so the failure hits the write or
    // flush of the closing text itself.
    ProgressDisplay display(console, c.finishing ? 0 : 3, clock.reader());
    (c.fail_write ? console.fail_write : console.fail_flush) = true;
    if (c.finishing) {
      EXPECT_THROW(display.finish_with("Done\n"), RunEnded);
    } else {
      EXPECT_THROW(display.advance(), RunEnded);
    }
    const std::string first_line = g_diagnostic.substr(0, g_diagnostic.find('\n'));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The source line after the colon is left out, so edits to progress.cpp do not break it.
    EXPECT_EQ(
        first_line.rfind("thread 'main' panicked at '" + c.message + "', src/progress.cpp:", 0), 0u)
        << first_line;
  }
  // The sink is global and would otherwise stay in place for later tests. The checks in the loop
  // are EXPECT ones, which carry on after a failure, so this call is still reached.
  set_diagnostic_sink(nullptr);
}

}  // namespace
}  // namespace pelta
