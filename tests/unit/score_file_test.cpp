/*
 * Tests the way from a score file to the fields of a line, in three stages: read_score_lines and
 * next_line cut the file into lines, is_accepted_score_line picks those with a known prefix, and
 * split_score_line takes a line apart into keys and values. Each stage is tested by itself with a
 * table of cases. The reader cases concentrate on line ends, the border of the read buffer and
 * bytes that are not UTF-8. The splitting cases fix which text is dropped and that the fields
 * point into the line.
 */
#include "score_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace pelta {
namespace {

constexpr std::string_view kHard = "hard,normal,normal,on,on,on";
constexpr std::string_view kNormal = "normal,normal,normal,on,on,on";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf8Error = "InvalidData: stream did not contain valid UTF-8";

struct ReadOutcome {
  std::vector<std::string> lines;
  // Empty when the reading came to the end of the file. Lines read before an error stay in lines,
  // so a test can check both.
  std::optional<std::string> error;  // the diagnostic form of the error that ended the reading
};

ReadOutcome read_all(const std::string& path) {
  ReadOutcome out;
  auto reader = read_score_lines(path);
  if (!reader) {
    out.error = reader.error().diagnostic();
    return out;
  }
  for (;;) {
    // The result has three states: an error, no line at the end of the file, or a line. An empty
    // line is still a line, so it must not end the loop.
    auto line = reader->next_line();
    if (!line) {
      out.error = line.error().diagnostic();
      return out;
    }
    if (!*line) return out;
    // Copied into a string of its own, so the outcome stays usable after the reader is gone.
    out.lines.emplace_back(**line);
  }
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct ReaderCase {
  std::string name;
  std::string content;
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

TEST(ScoreLineReaderTest, YieldsTheLinesOfAFile) {
  const std::string long_line = repeat('a', 20000);
  // One character less than the buffer, so that the LF is its last byte.
  const std::string full_buffer = repeat('b', kScoreReadBufferSize - 1);  // its LF fills the buffer
  const std::string one_past = repeat('c', kScoreReadBufferSize);         // its LF begins a read
  // A three-byte character that straddles the end of the first read.
  const std::string straddling = repeat('d', kScoreReadBufferSize - 1) + "\xE2\x82\xAC";
  // A CR is removed only directly before an LF, and only one: "a\r\r\n" gives "a\r", and a CR at
  // the end of the file stays. A final LF ends the last line and does not start another, so
  // "a\nb\n" gives two lines. Invalid UTF-8 ends the reading at its line, even in one that would
  // not be accepted, and the lines before it are kept.
  const std::vector<ReaderCase> cases = {
      {"lf", "a\nb\n", {"a", "b"}, {}},
      {"cr lf", "a\r\nb\r\n", {"a", "b"}, {}},
      {"mixed line ends", "a\r\nb\nc", {"a", "b", "c"}, {}},
      {"lone cr stays", "a\rb\n", {"a\rb"}, {}},
      {"only one cr removed", "a\r\r\n", {"a\r"}, {}},
      {"cr at end of last line stays", "a\nb\r", {"a", "b\r"}, {}},
      {"last line without lf", "a\nb", {"a", "b"}, {}},
      {"empty file", "", {}, {}},
      {"single lf", "\n", {""}, {}},
      {"single cr lf", "\r\n", {""}, {}},
      {"two line ends give an empty line", "a\n\nb\n", {"a", "", "b"}, {}},
      {"spaces stay", " a \n", {" a "}, {}},
      {"bom stays in the first line",
       std::string(kBom) + std::string(kHard) + "=1,1,1,1\n",
       {std::string(kBom) + std::string(kHard) + "=1,1,1,1"},
       {}},
      {"line longer than the buffer", long_line + "\nx", {long_line, "x"}, {}},
      {"lf at the end of a full buffer", full_buffer + "\ny\n", {full_buffer, "y"}, {}},
      {"lf at the start of a read", one_past + "\r\nz", {one_past, "z"}, {}},
      {"character across two reads", straddling + "\n", {straddling}, {}},
      {"invalid utf-8 in a skipped line",
       "first\nbad \xFF line\nnever\n",
       {"first"},
       std::string(kUtf8Error)},
      {"invalid utf-8 in an accepted line",
       std::string(kNormal) + "=1,1,1,1\n" + std::string(kHard) + "=1,\xC3,1,1\nnever\n",
       {std::string(kNormal) + "=1,1,1,1"},
       std::string(kUtf8Error)},
      {"truncated sequence at the end of the file",
       "ok\n\xE2\x82",
       {"ok"},
       std::string(kUtf8Error)},
      {"encoded surrogate", "\xED\xA0\x80\n", {}, std::string(kUtf8Error)},
      {"non-ascii text is fine", "caf\xC3\xA9\n", {"caf\xC3\xA9"}, {}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also the file's name, so a new case needs a different name without
    // characters that a path cannot hold.
    const ReadOutcome got = read_all(dir.write(c.name + ".pts", c.content));
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(ScoreLineReaderTest, OpenFailuresCarryTheSystemError) {
  test::TempDir dir;
  auto missing = read_score_lines(dir.str() + "/missing.pts");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(missing.error().diagnostic(),
            "NotFound: " + platform::os_error_message(2) + " (os error 2)");

  // The folder has to be refused by read_score_lines itself, not by the first next_line.
  auto folder = read_score_lines(dir.mkdir("folder.pts"));
  ASSERT_FALSE(folder.has_value());
#ifdef _WIN32
  EXPECT_EQ(folder.error().os_code(), 5);  // a folder cannot be opened as a file: access denied
#else
  EXPECT_EQ(folder.error().os_code(), EISDIR);
#endif
}

TEST(ScoreLineReaderTest, EndsForGoodAtTheEndOfTheFile) {
  test::TempDir dir;
  // There is no LF at the end, so the last line is given out because the file ends.
  auto reader = read_score_lines(dir.write("s.pts", "only"));
  ASSERT_TRUE(reader.has_value());
  auto first = reader->next_line();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "only");
  // Asked twice, because the end must be repeatable: no error and no second copy of the last line.
  for (int i = 0; i < 2; ++i) {
    auto after = reader->next_line();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

TEST(IsAcceptedScoreLineTest, ComparesThePrefixesExactly) {
  // Only the beginning of the line counts, so "onx" and a line without an equals sign are
  // accepted. The comparison is by bytes: a capital letter, a leading space or a byte order mark
  // is enough to refuse a line.
  const struct {
    std::string line;
    bool accepted;
  } cases[] = {
      {"normal,normal,normal,on,on,on=500,3,0,80", true},
      {"hard,normal,normal,on,on,on,x=7,,1,2.5,9=5,5", true},
      {"hard,normal,normal,on,on,onx=1,1,1,1", true},
      {"hard,normal,normal,on,on,on=", true},
      {"hard,normal,normal,on,on,on", true},
      {"normal,normal,normal,on,on,on", true},
      {"Hard,normal,normal,on,on,on=1,1,1,1", false},
      {"hard,normal,normal,on,on", false},
      {"normal,normal,normal,on,on", false},
      {" hard,normal,normal,on,on,on=1,1,1,1", false},
      {std::string(kBom) + "hard,normal,normal,on,on,on=1,1,1,1", false},
      {"hard,normal,normal,on,on,ON=1,1,1,1", false},
      {"easy,normal,normal,on,on,on=1,1,1,1", false},
      {"hard normal normal on on on=1,1,1,1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_accepted_score_line(c.line), c.accepted);
  }
}

TEST(SplitScoreLineTest, SplitsAtTheEqualsSignsAndCommas) {
  using Fields = std::vector<std::string_view>;
  // The first equals sign ends the keys and a second one ends the values, with the rest dropped:
  // "x=7,,1,2.5,9=5,5" keeps 7, an empty field, 1, 2.5 and 9. For the same reason "== 1,2" leaves
  // one empty value. Commas side by side or at the end give empty fields, and spaces and a CR are
  // kept.
  const struct {
    std::string_view line;
    Fields keys;
    Fields values;
  } cases[] = {
      {"normal,normal,normal,on,on,on=500,3,0,80",
       {"normal", "normal", "normal", "on", "on", "on"},
       {"500", "3", "0", "80"}},
      {"hard,normal,normal,on,on,on,x=7,,1,2.5,9=5,5",
       {"hard", "normal", "normal", "on", "on", "on", "x"},
       {"7", "", "1", "2.5", "9"}},
      {"hard,normal,normal,on,on,onx=1,1,1,1",
       {"hard", "normal", "normal", "on", "on", "onx"},
       {"1", "1", "1", "1"}},
      {"hard,normal,normal,on,on,on=", {"hard", "normal", "normal", "on", "on", "on"}, {""}},
      {"hard,normal,normal,on,on,on=,a,,b,",
       {"hard", "normal", "normal", "on", "on", "on"},
       {"", "a", "", "b", ""}},
      {"hard,normal,normal,on,on,on== 1,2", {"hard", "normal", "normal", "on", "on", "on"}, {""}},
      {"hard,normal,normal,on,on,on= 1 ,2\r",
       {"hard", "normal", "normal", "on", "on", "on"},
       {" 1 ", "2\r"}},
      {"=", {""}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ScoreLine> split = split_score_line(c.line);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->key_fields.to_vector(), c.keys);
    EXPECT_EQ(split->value_fields.to_vector(), c.values);
    // The size is checked separately from the vector, as it is a method of its own and could
    // disagree.
    EXPECT_EQ(split->key_fields.size(), c.keys.size());
    EXPECT_EQ(split->value_fields.size(), c.values.size());
  }
}

TEST(SplitScoreLineTest, FieldsAreViewsOfTheLine) {
  const std::string line = "normal,normal,normal,on,on,on=500,3,0,80=ignored";
  const std::optional<ScoreLine> split = split_score_line(line);
  ASSERT_TRUE(split.has_value());
  // Equal addresses show that the fields are not copies, so the line has to outlive them.
  EXPECT_EQ(split->key_fields[0].data(), line.data());
  EXPECT_EQ(split->value_fields[0].data(), line.data() + line.find('=') + 1);
  EXPECT_EQ(split->value_fields[3].data(), line.data() + line.find("80"));
}

TEST(SplitScoreLineTest, ALineWithoutEqualsSignHasNoValuePart) {
  // An accepted prefix or extra commas make no difference without the sign. A lone "=" does split,
  // into one empty key and one empty value, so no result differs from empty fields.
  for (std::string_view line :
       {"hard,normal,normal,on,on,on", "normal,normal,normal,on,on,on,1,2", ""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(split_score_line(line).has_value());
  }
}

}  // namespace
}  // namespace pelta
