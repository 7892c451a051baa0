/*
 * Checks the hash that identifies a chart and the timestamp taken from a score file. The hash is
 * tested from platform::sha1 up to files opened through platform::open_for_reading, the timestamp
 * from seconds_since_1970 up to play_timestamp_of on a real path. try_chart_hash_of and
 * seconds_since_1970 return their error to the caller, while chart_hash_of and play_timestamp_of
 * report it and throw RunEnded. Tests of such an end create CapturedDiagnostics before the failing
 * call, since they read the report from it.
 */
#include "chart_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "diagnostics.hpp"
#include "fifo.hpp"
#include "platform/platform.hpp"
#include "run_end.hpp"
#include "temp_dir.hpp"

namespace pelta {
namespace {

using test::CapturedDiagnostics;
using test::TempDir;

// The high half of each byte comes first, so 0xda gives "da" and 20 bytes give 40 digits. The
// bytes are unsigned, so the shift yields an index from 0 to 15.
std::string hex(const std::array<unsigned char, 20>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string hash_of_file(const std::string& path) {
  std::expected<platform::File, IoError> file = platform::open_for_reading(path);
  EXPECT_TRUE(file.has_value());
  return chart_hash_of(*file);
}

struct DigestCase {
  std::string bytes;
  std::string_view digest;
};

// One table serves both the raw digest and the file hash, so the two are held to the same values.
// The third and fourth rows differ only in their line ends. The digest of the 300000-byte row is
// expected again in the FIFO test.
const DigestCase kDigestCases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"a\r\nb\r\n", "72dd82ee6968b55d1833597e2d6e1638a100c2ea"},
    {"a\nb\n", "05dec960e24d918b8a73a1c53bcbbaac2ee5c2e0"},
    {std::string(300000, 'x'), "9fcc3bd0c4872c1739fcb8c7a47da338fa7b8109"},
};

TEST(Sha1Test, GivesTheStandardDigest) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    EXPECT_EQ(hex(platform::sha1(c.bytes)), c.digest);
  }
}

TEST(ChartHashTest, IsTheLowerCaseHexDigestOfTheWholeFile) {
  TempDir dir;
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    // Every round reuses one file name, and the four bytes of the fourth row follow the six of the
    // third, so the write has to replace the old content whole.
    EXPECT_EQ(hash_of_file(dir.write("chart.ptc", c.bytes)), c.digest);
  }
}

TEST(ChartHashTest, LineEndsMakeADifferentChart) {
  TempDir dir;
  // Reading in text mode would turn \r\n into \n on Windows and make both hashes equal.
  EXPECT_NE(hash_of_file(dir.write("crlf.ptc", "a\r\nb\r\n")),
            hash_of_file(dir.write("lf.ptc", "a\nb\n")));
}

TEST(ChartHashTest, ReadsAFileOfUnknownSizeToItsEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "a FIFO is POSIX only; windows_platform_test.cpp reads a named pipe";
#else
  // A pipe has no size to reserve by, so the buffer has to grow while it is read.
  TempDir dir;
  std::string fifo = (dir.path() / "chart.ptc").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Bounded: should the test stop before it opens the fifo, the writer gives up and says so.
  std::jthread writer([&] {
    // 300000 bytes are more than a pipe holds by default on Linux (64 KiB), so the writer has to
    // wait for the reader and the content cannot arrive in one piece.
    EXPECT_TRUE(test::feed_fifo(fifo, std::string(300000, 'x'),
                                std::chrono::steady_clock::now() + std::chrono::seconds(60)))
        << "nobody read the fifo within 60 s";
  });
  std::expected<platform::File, IoError> file = platform::open_for_reading(fifo);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(platform::size_hint(*file), std::nullopt);
  EXPECT_EQ(chart_hash_of(*file), "9fcc3bd0c4872c1739fcb8c7a47da338fa7b8109");
#endif
}

TEST(ChartHashTest, AReadErrorEndsTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "/proc/self/mem is Linux only; windows_platform_test.cpp breaks a named pipe";
#endif
  // The process's own memory opens like a file, but reading it from address 0 fails with EIO.
  std::expected<platform::File, IoError> file = platform::open_for_reading("/proc/self/mem");
  ASSERT_TRUE(file.has_value());
  std::expected<std::string, IoError> hash = try_chart_hash_of(*file);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().diagnostic(), "Other: Input/output error (os error 5)");

  CapturedDiagnostics diagnostics;
  EXPECT_THROW(chart_hash_of(*file), RunEnded);
  // The check stops at the colon after the source path, so the line number behind it may change
  // freely.
  EXPECT_TRUE(diagnostics.first_line().starts_with(
      "thread 'main' panicked at 'unwrapped a result holding an error: Other: Input/output error "
      "(os error 5)', src/chart_identity.cpp:"))
      << diagnostics.first_line();
}

TEST(SecondsSince1970Test, DropsTheFractionTowards1970) {
  struct Case {
    platform::FileTime time;
    std::int64_t seconds;
  };
  // Rounding to the nearest second would turn 0.9 s into 1, but 0 is expected. In the last row,
  // rounding up would also overflow std::int64_t.
  const Case cases[] = {
      {{0, 0}, 0},
      {{0, 900000000}, 0},
      {{0, 999999999}, 0},
      {{1, 0}, 1},
      {{1700000000, 500}, 1700000000},
      {{std::numeric_limits<std::int64_t>::max(), 999999999},
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.seconds) + "." + std::to_string(c.time.nanoseconds));
    std::expected<std::int64_t, SystemTimeError> seconds = seconds_since_1970(c.time);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(*seconds, c.seconds);
  }
}

TEST(SecondsSince1970Test, ATimeBefore1970IsAnErrorSayingHowFarBefore) {
  struct Case {
    platform::FileTime time;
    // Unsigned, because the earliest time lies 2^63 seconds before 1970, one more than
    // std::int64_t can hold.
    std::uint64_t seconds_before;
    std::uint32_t nanoseconds_before;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The nanoseconds count forward from the second, also before 1970. So {-2, 1} is -1.999999999 s,
  // which lies 1 s and 999999999 ns before; with zero nanoseconds the distance is just the negated
  // seconds.
  const Case cases[] = {
      {{-1, 500000000}, 0, 500000000},  // -0.5 s
      {{-1, 999999999}, 0, 1},
      {{-1, 0}, 1, 0},
      {{-2, 1}, 1, 999999999},
      {{kMin, 0}, 9223372036854775808u, 0},
      {{kMin, 1}, 9223372036854775807u, 999999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.seconds) + "." + std::to_string(c.time.nanoseconds));
    std::expected<std::int64_t, SystemTimeError> seconds = seconds_since_1970(c.time);
    ASSERT_FALSE(seconds.has_value());
    EXPECT_EQ(seconds.error().seconds_before, c.seconds_before);
    EXPECT_EQ(seconds.error().nanoseconds_before, c.nanoseconds_before);
  }
}

// Sets a path's modification time; with follow false, that of a link itself.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds,
               bool follow = true) {
  test::set_modification_time(path, seconds, nanoseconds, follow);
}

TEST(PlayTimestampTest, IsTheModificationTimeInWholeSeconds) {
  TempDir dir;
  std::string score = dir.write("score.pts", "");
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t timestamp;
  };
  const Case cases[] = {{0, 900000000, 0}, {1, 0, 1}, {1700000000, 123456789, 1700000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.nanoseconds));
    set_mtime(score, c.seconds, c.nanoseconds);
    EXPECT_EQ(play_timestamp_of(score), c.timestamp);
  }
}

TEST(PlayTimestampTest, FollowsALinkToItsTarget) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine cannot date a link apart from its target; see windows_platform_test.cpp";
#endif
  TempDir dir;
  std::string target = dir.write("target.pts", "");
  std::string link = (dir.path() / "link.pts").string();
  std::filesystem::create_symlink(target, link);
  set_mtime(target, 1, 0);
  // With follow left at true this call would date the target instead, and the result would be
  // 1600000000. Two distinct times show whose was read.
  set_mtime(link, 1600000000, 0, /*follow=*/false);
  EXPECT_EQ(play_timestamp_of(link), 1);
}

TEST(PlayTimestampTest, ATimeBefore1970EndsTheRun) {
  TempDir dir;
  std::string score = dir.write("score.pts", "");
  set_mtime(score, -1, 500000000);
  CapturedDiagnostics diagnostics;
  EXPECT_THROW(play_timestamp_of(score), RunEnded);
  EXPECT_TRUE(diagnostics.first_line().starts_with(
      "thread 'main' panicked at 'unwrapped a result holding an error: SystemTimeError: "
      "modification time lies 0.500000000s before 1970-01-01T00:00:00 UTC', "
      "src/chart_identity.cpp:"))
      << diagnostics.first_line();
}

TEST(PlayTimestampTest, AMissingFileEndsTheRunWithTheSystemError) {
  TempDir dir;
  CapturedDiagnostics diagnostics;
  EXPECT_THROW(play_timestamp_of((dir.path() / "gone.pts").string()), RunEnded);
  // The wording for error 2 differs between systems, so it is asked of the platform; the kind and
  // the number around it are fixed.
  EXPECT_TRUE(diagnostics.first_line().starts_with(
      "thread 'main' panicked at 'unwrapped a result holding an error: NotFound: " +
      platform::os_error_message(2) + " (os error 2)', src/chart_identity.cpp:"))
      << diagnostics.first_line();
}

}  // namespace
}  // namespace pelta
