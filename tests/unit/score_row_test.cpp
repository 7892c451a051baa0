/*
 * Runs literal score lines through split_score_line and to_score_row and checks either the fields
 * of the row or the text of the failure that ends the run. Both tests hand a table of cases to
 * check_rows, which takes the row or the failure branch by what the case's variant holds. The
 * fixture sends diagnostics to g_diagnostic for the length of a test, and check_rows empties it
 * before each case, so that one case's failure text cannot be taken for the next one's.
 */
#include "score_row.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "run_end.hpp"

namespace pelta {
namespace {

constexpr std::string_view kHard = "hard,normal,normal,on,on,on=";
constexpr std::string_view kNormal = "normal,normal,normal,on,on,on=";
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";
constexpr std::int64_t kTimestamp = 1700000000;

std::string g_diagnostic;
// Appends, so that a diagnostic handed over in several pieces is still collected whole.
void capture(std::string_view text) { g_diagnostic += text; }

class ToScoreRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_diagnostic.clear();
    set_diagnostic_sink(capture);
  }
  void TearDown() override { set_diagnostic_sink(nullptr); }
};

// crit and near are not here because check_rows expects 0 for both in every row.
struct Row {
  std::uint32_t score;
  std::int32_t miss;
  double gauge;
  std::int32_t gameflags;
};

struct RowCase {
  std::string line;
  // The row's varying values, or the failure message of the diagnostic.
  std::variant<Row, std::string> expected;
};

// Each of these is the whole message between the quotes of the first diagnostic line, so a change
// in the wrapper's wording or in the error's own text breaks the match.
constexpr std::string_view kIntInvalidDigit =
    "unwrapped a result holding an error: ParseIntError: InvalidDigit (invalid digit found in "
    "string)";
constexpr std::string_view kIntEmpty =
    "unwrapped a result holding an error: ParseIntError: Empty (cannot parse integer from empty "
    "string)";
constexpr std::string_view kIntOverflow =
    "unwrapped a result holding an error: ParseIntError: Overflow (number too large to fit in "
    "target type)";
constexpr std::string_view kDecimalInvalid =
    "unwrapped a result holding an error: ParseDecimalError: Invalid (invalid float literal)";
constexpr std::string_view kDecimalEmpty =
    "unwrapped a result holding an error: ParseDecimalError: Empty (cannot parse float from empty "
    "string)";

std::string normal(std::string_view values) { return std::string(kNormal) + std::string(values); }
std::string hard(std::string_view values) { return std::string(kHard) + std::string(values); }

// The ASSERT leaves only this function: a line that does not split skips the rest of the table,
// while a failed EXPECT lets the next case run.
void check_rows(const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    g_diagnostic.clear();
    const std::optional<ScoreLine> line = split_score_line(c.line);
    ASSERT_TRUE(line.has_value());
    if (const auto* want = std::get_if<Row>(&c.expected)) {
      const ScoreRow row = to_score_row(*line, kTimestamp, kHash);
      EXPECT_EQ(row.score, want->score);
      EXPECT_EQ(row.crit, 0);
      EXPECT_EQ(row.near, 0);
      EXPECT_EQ(row.miss, want->miss);
      // NaN is unequal to itself and has many bit patterns, so it is tested by kind instead of by
      // value.
      if (std::isnan(want->gauge)) {
        EXPECT_TRUE(std::isnan(row.gauge));
      } else {
        // Comparing bits tells -0.0 from 0.0, which == would take as equal, and catches a result
        // one bit off after the division.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(row.gauge),
                  std::bit_cast<std::uint64_t>(want->gauge))
            << row.gauge << " instead of " << want->gauge;
      }
      EXPECT_EQ(row.gameflags, want->gameflags);
      EXPECT_EQ(row.replay, "");
      EXPECT_NE(row.replay.data(), nullptr);  // bound as text, a null pointer would store NULL
      EXPECT_EQ(row.timestamp, kTimestamp);
      // Compares addresses, not text: the row must view the caller's hash, so the hash has to
      // outlive the row.
      EXPECT_EQ(row.chart_hash.data(), kHash.data());
      EXPECT_EQ(g_diagnostic, "");
    } else {
      EXPECT_THROW(to_score_row(*line, kTimestamp, kHash), RunEnded);
      const std::string first_line = g_diagnostic.substr(0, g_diagnostic.find('\n'));
      // The expected text stops at the colon after the file name, so the position that follows it
      // may change freely.
      const std::string expected_start = "thread 'main' panicked at '" +
                                         std::get<std::string>(c.expected) +
                                         "', src/score_row.cpp:";
      EXPECT_TRUE(first_line.starts_with(expected_start)) << first_line << "\ndoes not begin with\n"
                                                          << expected_start;
    }
  }
}

// Traced for 500,3,0,80: the score is 500, a miss count of 3 gives 0, the next field is skipped,
// and the gauge is 80 / 100 = 0.8. The first cases also show that gameflags follows the start of
// the line: onx at the end of the options keeps it at 1, and a hard added to a normal line leaves
// it at 0.
TEST_F(ToScoreRowTest, ConvertsTheValueFields) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  check_rows({
      {normal("500,3,0,80"), Row{500, 0, 0.8, 0}},
      {hard("500,3,0,80"), Row{500, 0, 0.8, 1}},
      {hard("500,3,0,80,extra,fields=and more"), Row{500, 0, 0.8, 1}},
      {"hard,normal,normal,on,on,onx=1,1,1,1", Row{1, 1, 0.01, 1}},
      {"normal,normal,normal,on,on,on,hard=1,1,1,1", Row{1, 1, 0.01, 0}},
      // score
      {normal("+500,3,0,80"), Row{500, 0, 0.8, 0}},
      {normal("007,3,0,80"), Row{7, 0, 0.8, 0}},
      {normal("4294967295,3,0,80"), Row{4294967295u, 0, 0.8, 0}},
      // miss: 1 for none or one miss
      {normal("1,0,0,80"), Row{1, 1, 0.8, 0}},
      {normal("1,1,0,80"), Row{1, 1, 0.8, 0}},
      {normal("1,+1,0,80"), Row{1, 1, 0.8, 0}},
      {normal("1,2,0,80"), Row{1, 0, 0.8, 0}},
      {normal("1,10,0,80"), Row{1, 0, 0.8, 0}},
      {normal("1,4294967295,0,80"), Row{1, 0, 0.8, 0}},
      // gauge: one division by 100
      {normal("1,1,0,100"), Row{1, 1, 1.0, 0}},
      {normal("1,1,0,75.5"), Row{1, 1, 0.755, 0}},
      {normal("1,1,0,.5"), Row{1, 1, 0.005, 0}},
      {normal("1,1,0,5."), Row{1, 1, 0.05, 0}},
      {normal("1,1,0,1e2"), Row{1, 1, 1.0, 0}},
      {normal("1,1,0,250"), Row{1, 1, 2.5, 0}},
      {normal("1,1,0,-5"), Row{1, 1, -0.05, 0}},
      {normal("1,1,0,-0"), Row{1, 1, -0.0, 0}},
      {normal("1,1,0,inf"), Row{1, 1, kInf, 0}},
      {normal("1,1,0,1e999"), Row{1, 1, kInf, 0}},
      {normal("1,1,0,NaN"), Row{1, 1, std::numeric_limits<double>::quiet_NaN(), 0}},
      // 35 / 100 is 0.35; 35 * 0.01 would be one bit above it.
      {normal("1,1,0,35"), Row{1, 1, 0.35, 0}},
      // value field 2 is never examined
      {normal("1,1,\xE2\x82\xAC not a number,80"), Row{1, 1, 0.8, 0}},
      {normal("1,1,,80"), Row{1, 1, 0.8, 0}},
  });
}

// Together the cases fix the order score, field count, gauge, miss count. In 5,y,anything,w both
// the gauge and the miss count are bad and the gauge's error is reported; with 80 in place of w
// the miss count's error shows. In 5,1=2,3,4 a second = ends the values, which leaves two fields.
TEST_F(ToScoreRowTest, EndsTheRunWithTheFirstFailureInOrder) {
  // The index is 3 for each short line, because the gauge in field 3 is the first field read after
  // the score.
  const std::string len3 = "index out of bounds: the len is 3 but the index is 3";
  check_rows({
      {normal("4294967296,3,0,80"), std::string(kIntOverflow)},
      {normal("-500,3,0,80"), std::string(kIntInvalidDigit)},
      {normal(",3,0,80"), std::string(kIntEmpty)},
      {normal("+,3,0,80"), std::string(kIntEmpty)},
      // the field count is tested after the score
      {normal("500,3,0"), len3},
      {normal("x,3,0"), std::string(kIntInvalidDigit)},
      {normal(""), std::string(kIntEmpty)},
      {normal("5"), "index out of bounds: the len is 1 but the index is 3"},
      {normal("5,1"), "index out of bounds: the len is 2 but the index is 3"},
      {normal("5,1=2,3,4"), "index out of bounds: the len is 2 but the index is 3"},
      // the gauge is read before the miss count
      {normal("5,y,anything,w"), std::string(kDecimalInvalid)},
      {normal("5,,anything,"), std::string(kDecimalEmpty)},
      {normal("5,1,0,80%"), std::string(kDecimalInvalid)},
      {normal("5,1,0,80 "), std::string(kDecimalInvalid)},
      {normal("5,1,0,80\r"), std::string(kDecimalInvalid)},  // a CR not followed by LF stays
      {normal("5,y,anything,80"), std::string(kIntInvalidDigit)},
      {normal("5,,anything,80"), std::string(kIntEmpty)},
      {normal("5,4294967296,0,80"), std::string(kIntOverflow)},
  });
}

}  // namespace
}  // namespace pelta
