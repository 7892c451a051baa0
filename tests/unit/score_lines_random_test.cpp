// Random score files through reading, splitting and converting: every outcome must be a row or
// one of the failures that end the run with a named diagnostic, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "numbers.hpp"
#include "run_end.hpp"
#include "score_file.hpp"
#include "score_row.hpp"
#include "temp_dir.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

constexpr std::string_view kHash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr std::int64_t kTimestamp = 42;

std::string g_diagnostic;
void capture(std::string_view text) { g_diagnostic += text; }

// The failure messages a score file can end the run with.
std::set<std::string> named_failures() {
  const std::string unwrapped = std::string(kUnwrapErrorText) + ": ";
  std::set<std::string> messages = {
      std::string(kUnwrapAbsentText),
      unwrapped + IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")
                      .diagnostic(),
  };
  for (auto kind : {ParseIntError::Kind::Empty, ParseIntError::Kind::InvalidDigit,
                    ParseIntError::Kind::Overflow}) {
    messages.insert(unwrapped + ParseIntError{kind}.diagnostic());
  }
  for (auto kind : {ParseDecimalError::Kind::Empty, ParseDecimalError::Kind::Invalid}) {
    messages.insert(unwrapped + ParseDecimalError{kind}.diagnostic());
  }
  for (int len = 1; len <= 3; ++len) {
    messages.insert("index out of bounds: the len is " + std::to_string(len) +
                    " but the index is 3");
  }
  return messages;
}

// The failure message inside the first diagnostic line.
std::string failure_message(const std::string& diagnostic) {
  const std::string_view start = "thread 'main' panicked at '";
  const std::string first_line = diagnostic.substr(0, diagnostic.find('\n'));
  if (!first_line.starts_with(start)) return "malformed diagnostic: " + first_line;
  const std::size_t end = first_line.rfind("', ");
  if (end == std::string::npos) return "malformed diagnostic: " + first_line;
  return first_line.substr(start.size(), end - start.size());
}

// The file handled as the import run handles it.
std::vector<ScoreRow> import_score_file(const std::string& path) {
  std::vector<ScoreRow> rows;
  ScoreLineReader reader = unwrap(read_score_lines(path));
  while (std::optional<std::string_view> line = unwrap(reader.next_line())) {
    if (!is_accepted_score_line(*line)) continue;
    rows.push_back(to_score_row(unwrap(split_score_line(*line)), kTimestamp, kHash));
  }
  return rows;
}

// The lines of a file by the plain rule, to compare the streaming reader with: split at LF,
// drop one CR before each LF; nothing after the first line that is not UTF-8.
struct ReferenceLines {
  std::vector<std::string> lines;
  bool invalid_utf8 = false;
};

ReferenceLines reference_lines(const std::string& content) {
  ReferenceLines out;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t lf = content.find('\n', start);
    const std::size_t end = lf == std::string::npos ? content.size() : lf + 1;
    std::string line = content.substr(start, end - start);
    start = end;
    if (!is_valid_utf8(line)) {
      out.invalid_utf8 = true;
      break;
    }
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
    }
    out.lines.push_back(line);
  }
  return out;
}

class RandomScoreText {
 public:
  explicit RandomScoreText(std::uint64_t seed) : rng_(seed) {}

  std::string line() {
    std::string s;
    switch (pick(0, 9)) {
      case 0:
        break;
      case 1:
        s = "hard,normal,normal,on,on";
        break;
      case 2:
      case 3:
      case 4:
        s = "hard,normal,normal,on,on,on";
        break;
      default:
        s = "normal,normal,normal,on,on,on";
        break;
    }
    if (pick(0, 3) == 0) s += tokens(pick(0, 4));
    if (pick(0, 7) != 0) {
      s += '=';
      const int fields = pick(1, 6);
      for (int i = 0; i < fields; ++i) {
        if (i > 0) s += ',';
        s += pick(0, 9) < 8 ? number() : tokens(pick(0, 3));
      }
      if (pick(0, 5) == 0) s += "=" + tokens(pick(0, 4));
    }
    // Now and then a line longer than the read buffer.
    if (pick(0, 300) == 0) s += std::string(pick(8000, 20000), "0123456789,"[pick(0, 10)]);
    return s;
  }

  std::string file() {
    std::string s;
    const int lines = pick(0, 12);
    for (int i = 0; i < lines; ++i) {
      s += line();
      const int end = pick(0, 9);
      if (end < 6) {
        s += "\n";
      } else if (end < 9) {
        s += "\r\n";
      } else if (i + 1 < lines) {
        s += "\r";
      }
    }
    return s;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A field that is mostly a number of one of the two rules.
  std::string number() {
    std::string s = pick(0, 9) == 0 ? "+" : "";
    s += std::to_string(pick(0, 3) == 0 ? pick(0, 2) : pick(0, 1000000));
    if (pick(0, 3) == 0) s += "." + std::to_string(pick(0, 99));
    if (pick(0, 9) == 0) s += "e" + std::to_string(pick(-400, 400));
    return s;
  }

  std::string tokens(int n) {
    static const char* const kTokens[] = {
        ",",
        ",",
        ",",
        "=",
        "=",
        "0",
        "1",
        "2",
        "7",
        "+",
        "-",
        ".",
        "e",
        "E",
        "inf",
        "NaN",
        " ",
        "\r",
        "x",
        "%",
        "\xC3\xA9",
        "4294967295",
        "4294967296",
        "99999999999",
        "1e400",
        "1e-400",
        "1e100000000000000000",
        "0.000000000000000000001",
        "on",
        "hard",
    };
    std::string s;
    for (int i = 0; i < n; ++i) {
      const int choice = pick(0, 39);
      if (choice < static_cast<int>(std::size(kTokens))) {
        s += kTokens[choice];
      } else if (choice < 38) {
        s += std::to_string(pick(0, 1000000));
      } else {
        // A byte that is not text on its own, or the start of a sequence that may be cut short.
        s += static_cast<char>(pick(0x80, 0xFF));
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

class ScoreLinesRandomTest : public ::testing::Test {
 protected:
  void SetUp() override { set_diagnostic_sink(capture); }
  void TearDown() override { set_diagnostic_sink(nullptr); }
};

TEST_F(ScoreLinesRandomTest, RandomFilesGiveRowsOrNamedFailures) {
  constexpr int kFiles = 1500;
  const std::set<std::string> named = named_failures();
  RandomScoreText random(7);
  test::TempDir dir;
  const std::string path = dir.str() + "/random.pts";
  int completed = 0;
  int ended = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string content = random.file();
    // A new file each time: replacing the content of an existing one makes the file system
    // write it out first, which costs far more than the test itself.
    std::filesystem::remove(path);
    test::write_file(path, content);
    SCOPED_TRACE("file " + std::to_string(i) + ": " + content.substr(0, 200));

    // The streaming reader gives the lines of the plain rule, whatever the buffer boundaries.
    const ReferenceLines reference = reference_lines(content);
    ScoreLineReader reader = *read_score_lines(path);
    std::vector<std::string> lines;
    std::optional<IoError> error;
    for (;;) {
      auto line = reader.next_line();
      if (!line) {
        error = line.error();
        break;
      }
      if (!*line) break;
      lines.emplace_back(**line);
    }
    EXPECT_EQ(lines, reference.lines);
    EXPECT_EQ(error.has_value(), reference.invalid_utf8);

    g_diagnostic.clear();
    try {
      for (const ScoreRow& row : import_score_file(path)) {
        EXPECT_EQ(row.crit, 0);
        EXPECT_EQ(row.near, 0);
        EXPECT_TRUE(row.miss == 0 || row.miss == 1);
        EXPECT_TRUE(row.gameflags == 0 || row.gameflags == 1);
        EXPECT_EQ(row.replay, "");
        EXPECT_EQ(row.timestamp, kTimestamp);
        EXPECT_EQ(row.chart_hash, kHash);
      }
      EXPECT_EQ(g_diagnostic, "");
      ++completed;
    } catch (const RunEnded&) {
      EXPECT_TRUE(named.contains(failure_message(g_diagnostic))) << g_diagnostic;
      ++ended;
    }
  }
  // Both outcomes must have been met for the run to mean anything.
  EXPECT_GT(completed, kFiles / 10);
  EXPECT_GT(ended, kFiles / 10);
}

TEST_F(ScoreLinesRandomTest, RandomAcceptedLinesGiveRowsOrNamedFailures) {
  constexpr int kLines = 30000;
  const std::set<std::string> named = named_failures();
  RandomScoreText random(11);
  std::set<std::string> seen;
  int rows = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = random.line();
    if (!is_valid_utf8(line) || !is_accepted_score_line(line)) continue;
    g_diagnostic.clear();
    try {
      const ScoreRow row = to_score_row(unwrap(split_score_line(line)), kTimestamp, kHash);
      EXPECT_TRUE(row.miss == 0 || row.miss == 1) << line;
      ++rows;
    } catch (const RunEnded&) {
      const std::string message = failure_message(g_diagnostic);
      EXPECT_TRUE(named.contains(message)) << line << "\n" << g_diagnostic;
      seen.insert(message);
    }
  }
  EXPECT_GT(rows, kLines / 20);
  // Every failure a line can end the run with, except invalid UTF-8, which the reader finds.
  EXPECT_EQ(seen.size(), named.size() - 1);
}

}  // namespace
}  // namespace pelta
