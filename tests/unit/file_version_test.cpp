// A file read while another program writes it is taken as one version: the looks around a
// reading, the clock's step near them, and the readings again while it changes.
#include "file_version.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace pelta {
namespace {

using platform::FileLook;
using platform::FileTime;
using std::chrono::milliseconds;

// A time a number of milliseconds after 2000 s past 1970 and 5 ns (negative: before).
FileTime at_ms(std::int64_t ms, std::uint32_t ns = 5) {
  std::int64_t seconds = 2000 + ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return FileTime{seconds, static_cast<std::uint32_t>(rest * 1'000'000) + ns};
}

FileLook file_look() {
  FileLook look;
  look.regular = true;
  look.size = 100;
  look.modified = at_ms(-60'000);
  look.changed = at_ms(-60'000);
  look.identity = {8, 1234, 0};
  return look;
}

// A reading that began at 0 ms and ended at 10 ms.
ReadingLooks reading(const FileLook& before, const FileLook& after) {
  return ReadingLooks{ReadingStart{at_ms(0), before}, after, at_ms(10)};
}

TEST(FileVersionTest, AReadingIsOneVersionWhenTheLooksAgreeAndNoChangeCanHide) {
  struct Case {
    const char* what;
    void (*before)(FileLook&);
    void (*after)(FileLook&);
    bool failed;
    bool same_as_last;
    ReadVerdict verdict;
  };
  const auto keep = [](FileLook&) {};
  const Case cases[] = {
      {"nothing changed, long ago", keep, keep, false, false, ReadVerdict::OneVersion},
      {"the size changed", keep, [](FileLook& l) { l.size = 101; }, false, false,
       ReadVerdict::ReadAgain},
      {"the same size, a nanosecond later", keep, [](FileLook& l) { l.modified.nanoseconds += 1; },
       false, false, ReadVerdict::ReadAgain},
      {"only the change time moved (times set back, a name added)", keep,
       [](FileLook& l) { l.changed = at_ms(5); }, false, false, ReadVerdict::ReadAgain},
      {"another file under the name", keep, [](FileLook& l) { l.identity[1] = 99; }, false, false,
       ReadVerdict::ReadAgain},
      {"a stream: no versions, what it gave is all", [](FileLook& l) { l.regular = false; },
       [](FileLook& l) {
         l.regular = false;
         l.size = 7;
       },
       false, false, ReadVerdict::OneVersion},
      {"changed 40 ms before the reading: a write may hide in the same tick",
       [](FileLook& l) { l.changed = at_ms(-40); }, [](FileLook& l) { l.changed = at_ms(-40); },
       false, false, ReadVerdict::ReadAgain},
      {"... unless the reading before held still and read the same",
       [](FileLook& l) { l.changed = at_ms(-40); }, [](FileLook& l) { l.changed = at_ms(-40); },
       false, true, ReadVerdict::OneVersion},
      {"changed 60 ms before: beyond any tick", [](FileLook& l) { l.changed = at_ms(-60); },
       [](FileLook& l) { l.changed = at_ms(-60); }, false, false, ReadVerdict::OneVersion},
      {"changed during the reading", [](FileLook& l) { l.changed = at_ms(4); },
       [](FileLook& l) { l.changed = at_ms(4); }, false, false, ReadVerdict::ReadAgain},
      {"changed 40 ms after it (the file system's clock runs ahead)",
       [](FileLook& l) { l.changed = at_ms(50); }, [](FileLook& l) { l.changed = at_ms(50); },
       false, false, ReadVerdict::ReadAgain},
      {"a time far ahead, which no write during the reading gives",
       [](FileLook& l) { l.changed = at_ms(3'600'000); },
       [](FileLook& l) { l.changed = at_ms(3'600'000); }, false, false, ReadVerdict::OneVersion},
      {"whole seconds 1.5 s before: a clock of whole seconds (FAT's two)",
       [](FileLook& l) { l.changed = at_ms(-1000, 0); },
       [](FileLook& l) { l.changed = at_ms(-1000, 0); }, false, false, ReadVerdict::ReadAgain},
      {"whole seconds 3 s before", [](FileLook& l) { l.changed = at_ms(-3000, 0); },
       [](FileLook& l) { l.changed = at_ms(-3000, 0); }, false, false, ReadVerdict::OneVersion},
      {"the modification near, set by the writer", [](FileLook& l) { l.modified = at_ms(2); },
       [](FileLook& l) { l.modified = at_ms(2); }, false, false, ReadVerdict::ReadAgain},
      {"a failed read of a file that held still, however recent",
       [](FileLook& l) { l.changed = at_ms(4); }, [](FileLook& l) { l.changed = at_ms(4); }, true,
       false, ReadVerdict::OneVersion},
      {"a failed read of a file that changed", keep, [](FileLook& l) { l.size = 0; }, true, false,
       ReadVerdict::ReadAgain},
      {"the earliest and the latest times there are",
       [](FileLook& l) {
         l.modified = FileTime{std::numeric_limits<std::int64_t>::min(), 0};
         l.changed = FileTime{std::numeric_limits<std::int64_t>::max(), 999'999'999};
       },
       [](FileLook& l) {
         l.modified = FileTime{std::numeric_limits<std::int64_t>::min(), 0};
         l.changed = FileTime{std::numeric_limits<std::int64_t>::max(), 999'999'999};
       },
       false, false, ReadVerdict::OneVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileLook before = file_look();
    c.before(before);
    FileLook after = before;
    c.after(after);
    EXPECT_EQ(judge_reading(reading(before, after), c.failed, c.same_as_last), c.verdict);
  }
}

TEST(FileVersionTest, TheWaitsBetweenReadingsAreShortAndGrow) {
  milliseconds all{0};
  for (int reading = 2; reading <= kReadings; ++reading) {
    EXPECT_GT(wait_before_reading(reading), wait_before_reading(reading - 1));
    all += wait_before_reading(reading);
  }
  // Long enough for a program writing a file in pieces to finish, short enough to go unnoticed.
  EXPECT_GE(wait_before_reading(2), milliseconds(20));
  EXPECT_LE(all, milliseconds(500));
}

// A file whose content a test changes through the reading itself, as a writer racing it would.
struct Written {
  test::TempDir dir;
  std::string path = dir.write("s.pts", "first\n");
  void rewrite(const std::string& content) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
};

// Reads the open file whole from where it is.
std::string rest_of(platform::File& file) {
  std::string bytes;
  char piece[64];
  for (;;) {
    std::expected<std::size_t, IoError> got = file.read(piece);
    if (!got || *got == 0) return bytes;
    bytes.append(piece, *got);
  }
}

// The test's clock: far from every time of the file (an hour after the system's), or at the
// file's last change, so that a change within the same tick could hide; the waits it was asked for.
struct TestClock {
  std::vector<milliseconds> waits;
  ReadingClock clock(bool near, platform::File& file) {
    ReadingClock c;
    c.now = [near, &file] {
      if (near) return platform::look_at(file)->changed;
      FileTime now = platform::clock_time();
      now.seconds += 3600;
      return now;
    };
    c.wait = [this](milliseconds time) { waits.push_back(time); };
    return c;
  }
};

TEST(FileVersionTest, AFileIsReadAgainWhileItChangesAndTakenWithTheTimeOfTheVersionRead) {
  struct Case {
    const char* what;
    bool near;         // the clock lies at the file's last change
    int writes;        // the readings during which the file is written, the first ones
    int readings;      // the readings made
    bool one_version;  // a version was had
  };
  const Case cases[] = {
      {"held still", false, 0, 1, true},
      {"held still, changed within the tick: read twice, alike", true, 0, 2, true},
      {"written during the first reading", false, 1, 2, true},
      {"written during the first reading, within the tick", true, 1, 3, true},
      {"written during every reading", true, kReadings, kReadings, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Written file;
    std::expected<platform::File, IoError> opened = platform::open_for_reading(file.path);
    ASSERT_TRUE(opened.has_value());
    TestClock clock;
    int readings = 0;
    const auto read_whole = [&](const ReadingStart&) {
      ++readings;
      std::string bytes = rest_of(*opened);
      if (readings <= c.writes) file.rewrite("version " + std::to_string(readings) + "\n");
      return bytes;
    };
    auto version = read_one_version(
        *opened, std::nullopt, read_whole, [](const std::string&) { return false; },
        clock.clock(c.near, *opened));
    ASSERT_TRUE(version.has_value()) << version.error().describe();
    EXPECT_EQ(readings, c.readings);
    // Each reading after the first waited its wait.
    ASSERT_EQ(clock.waits.size(), static_cast<std::size_t>(c.readings - 1));
    for (std::size_t i = 0; i < clock.waits.size(); ++i)
      EXPECT_EQ(clock.waits[i], wait_before_reading(static_cast<int>(i) + 2));
    ASSERT_EQ(version->has_value(), c.one_version);
    if (!c.one_version) continue;
    const std::string expected = c.writes == 0 ? "first\n" : "version 1\n";
    EXPECT_EQ((*version)->first, expected);
    // The time is the version's: what the file shows now that it holds still.
    EXPECT_EQ((*version)->second.before.modified, platform::modification_time(file.path));
  }
}

// A reading under way (begun by another reader, which looked at the file before it) is judged
// by the look before it began: a change after that look reads the file again from its start.
TEST(FileVersionTest, AReadingUnderWayIsJudgedByTheLookWhenItBegan) {
  Written file;
  std::expected<platform::File, IoError> opened = platform::open_for_reading(file.path);
  ASSERT_TRUE(opened.has_value());
  const FileTime began = platform::clock_time();
  std::expected<FileLook, IoError> look = platform::look_at(*opened);
  ASSERT_TRUE(look.has_value());
  char first[3];
  ASSERT_EQ(opened->read(first), 3u);
  file.rewrite("second\n");
  std::vector<std::string> readings;
  const auto read_whole = [&](const ReadingStart&) {
    readings.push_back(rest_of(*opened));
    return readings.back();
  };
  TestClock clock;
  auto version = read_one_version(
      *opened, ReadingStart{began, *look}, read_whole, [](const std::string&) { return false; },
      clock.clock(false, *opened));
  ASSERT_TRUE(version && *version);
  // On from byte 3 of the new content, then the new content whole from its start.
  EXPECT_EQ(readings, (std::vector<std::string>{"ond\n", "second\n"}));
  EXPECT_EQ((*version)->first, "second\n");
}

// A read that fails in a file that held still is the outcome, whatever the clock says: the same
// read fails the same way at every reading. In a file that changed, it is read again.
TEST(FileVersionTest, AFailedReadOfAFileThatHeldStillIsNotReadAgain) {
  for (const bool changes : {false, true}) {
    SCOPED_TRACE(changes ? "changed" : "held still");
    Written file;
    std::expected<platform::File, IoError> opened = platform::open_for_reading(file.path);
    ASSERT_TRUE(opened.has_value());
    int readings = 0;
    const auto read_whole = [&](const ReadingStart&) {
      ++readings;
      if (changes && readings == 1) file.rewrite("changed\n");
      return readings == 1 ? std::string("failed") : rest_of(*opened);
    };
    TestClock clock;
    auto version = read_one_version(
        *opened, std::nullopt, read_whole, [](const std::string& got) { return got == "failed"; },
        clock.clock(true, *opened));
    ASSERT_TRUE(version && *version);
    EXPECT_EQ((*version)->first, changes ? "changed\n" : "failed");
  }
}

}  // namespace
}  // namespace pelta
