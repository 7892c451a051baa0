#include "run_end.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <expected>

#include "diagnostics.hpp"
#include "errors.hpp"
#include "score_db.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

using test::CapturedDiagnostics;

constexpr std::string_view kBacktraceNote = "set PELTA2VELUNE_BACKTRACE=1 to display a backtrace\n";

// The second line of the diagnostic that ending the run with error writes now, and the place the
// RunEnded carries.
template <typename E>
std::pair<std::string, std::optional<FailurePlace>> second_line_for(E error) {
  CapturedDiagnostics diagnostics;
  std::optional<FailurePlace> place;
  try {
    unwrap(std::expected<void, E>(std::unexpected(std::move(error))));
  } catch (const RunEnded& ended) {
    place = ended.place;
  }
  const std::string& text = diagnostics.all();
  return {text.substr(text.find('\n') + 1), place};
}

std::pair<std::string, std::optional<FailurePlace>> second_line_for_absent() {
  CapturedDiagnostics diagnostics;
  std::optional<FailurePlace> place;
  try {
    unwrap(std::optional<int>());
  } catch (const RunEnded& ended) {
    place = ended.place;
  }
  const std::string& text = diagnostics.all();
  return {text.substr(text.find('\n') + 1), place};
}

class RunEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PELTA2VELUNE_BACKTRACE") != nullptr)
      GTEST_SKIP() << "the backtrace variable is set, which changes the second line";
  }
};

TEST_F(RunEndTest, TheSecondLineNamesTheInnermostPlaceThenWhatToDo) {
  const SqliteError locked{5, "database is locked"};
  // Outside every place: the line is the backtrace note alone, as it always was.
  EXPECT_EQ(second_line_for_absent().first, "note: " + std::string(kBacktraceNote));
  EXPECT_EQ(second_line_for_absent().second, std::nullopt);
  {
    PlaceScope file("the score file", "/p/score/a/b/normal.pts");
    EXPECT_EQ(second_line_for_absent().first,
              "note: in the score file /p/score/a/b/normal.pts; " + std::string(kBacktraceNote));
    PlaceScope lines("the score file", "/p/score/a/b/normal.pts", kUnreadableLineHint);
    lines.set_line(7);
    auto [line, place] = second_line_for_absent();
    EXPECT_EQ(line, "note: in line 7 of /p/score/a/b/normal.pts; " +
                        std::string(kUnreadableLineHint) + "; " + std::string(kBacktraceNote));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->path, "/p/score/a/b/normal.pts");
    EXPECT_EQ(place->line, 7u);
    {
      // The row of that line goes into the database: a failure there is the database's, with the
      // error's own hint, not the line's.
      PlaceScope database("the database", "/v/scores.db");
      EXPECT_EQ(second_line_for(locked).first, "note: in the database /v/scores.db; " +
                                                   std::string(kLockedHint) + "; " +
                                                   std::string(kBacktraceNote));
      // An error without a hint of its own: the database place has none either.
      EXPECT_EQ(second_line_for(SqliteError{19, "UNIQUE constraint failed: Scores.score"}).first,
                "note: in the database /v/scores.db; " + std::string(kBacktraceNote));
    }
    // An error's own hint comes before the place's.
    EXPECT_EQ(second_line_for(IoError::custom(IoError::Kind::PermissionDenied, "denied")).first,
              "note: in line 7 of /p/score/a/b/normal.pts; " + std::string(kAccessDeniedHint) +
                  "; " + std::string(kBacktraceNote));
    lines.set_line(0);
    EXPECT_EQ(second_line_for_absent().first, "note: in the score file /p/score/a/b/normal.pts; " +
                                                  std::string(kUnreadableLineHint) + "; " +
                                                  std::string(kBacktraceNote));
  }
  // A hint without a place.
  EXPECT_EQ(second_line_for(locked).first,
            "note: " + std::string(kLockedHint) + "; " + std::string(kBacktraceNote));
  EXPECT_EQ(current_place(), std::nullopt);
}

TEST_F(RunEndTest, ACollectedFailureWritesNothingAndCarriesItsPlace) {
  CapturedDiagnostics diagnostics;
  PlaceScope entry("the entry", "/p/score/pack/x.pts");
  std::optional<RunEnded> failed = failure_of([] { unwrap(std::optional<int>()); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, kUnwrapAbsentText);
  ASSERT_TRUE(failed->place);
  EXPECT_EQ(failed->place->what, "the entry");
  EXPECT_EQ(failed->place->path, "/p/score/pack/x.pts");
  EXPECT_EQ(failure_of([] {}), std::nullopt);
  EXPECT_EQ(diagnostics.all(), "");
}

TEST(PlaceTextTest, PathsAreShownOnOneLineWithBytesThatAreNotTextEscaped) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/p/score/星屑/Échos/normal.pts", "/p/score/星屑/Échos/normal.pts"},
      {"/p/score/pack/take\xff.pts", "/p/score/pack/take\\xFF.pts"},
      // A lead byte without its continuation, a surrogate, an overlong form: every byte escaped.
      {"/a\xe6\x98/b", "/a\\xE6\\x98/b"},
      {"/a\xed\xa0\x80", "/a\\xED\\xA0\\x80"},
      {"/a\xc0\xafz", "/a\\xC0\\xAFz"},
      // A line break in a name would break the diagnostic's two lines.
      {"/p/two\nlines\r\t.pts", "/p/two\\x0Alines\\x0D\\x09.pts"},
      {"C:\\Pelta\\score\\a.pts", "C:\\Pelta\\score\\a.pts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escaped_for_display(c.path), c.shown);
    EXPECT_EQ(place_text(FailurePlace{"the entry", c.path, 0}), "in the entry " + c.shown);
    EXPECT_EQ(place_text(FailurePlace{"the score file", c.path, 3}), "in line 3 of " + c.shown);
    EXPECT_TRUE(is_valid_utf8(escaped_for_display(c.path)));
  }
}

TEST(IoErrorHintTest, AccessDeniedAndAFullDiskSayWhatToDo) {
#ifdef _WIN32
  constexpr int kDenied = 5, kFull = 112, kQuota = 1295, kNotFound = 2;
#else
  constexpr int kDenied = EACCES, kFull = ENOSPC, kQuota = EDQUOT, kNotFound = ENOENT;
#endif
  EXPECT_EQ(IoError::from_os(kDenied).hint(), kAccessDeniedHint);
  EXPECT_EQ(IoError::from_os(kFull).hint(), kDiskFullHint);
  EXPECT_EQ(IoError::from_os(kQuota).hint(), kDiskFullHint);
  EXPECT_EQ(IoError::from_os(kNotFound).hint(), "");
  EXPECT_EQ(
      IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8").hint(), "");
}

}  // namespace
}  // namespace pelta
