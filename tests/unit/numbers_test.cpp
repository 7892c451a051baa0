#include "numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <variant>

namespace pelta {
namespace {

using IntKind = ParseIntError::Kind;
using DecKind = ParseDecimalError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Bits, so that negative zero and the sign of a NaN are told apart.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

TEST(ParseU32Test, FollowsTheUnsignedIntegerRule) {
  const struct {
    std::string field;
    std::variant<std::uint32_t, IntKind> expected;
  } cases[] = {
      {"0", 0u},
      {"500", 500u},
      {"+500", 500u},
      {"+0", 0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"00000000000004294967295", 4294967295u},
      {"", IntKind::Empty},
      {"+", IntKind::Empty},
      {"4294967296", IntKind::Overflow},
      {"42949672950", IntKind::Overflow},
      {"99999999999999999999999", IntKind::Overflow},
      {"-500", IntKind::InvalidDigit},
      {"-0", IntKind::InvalidDigit},
      {"-", IntKind::InvalidDigit},
      {"++1", IntKind::InvalidDigit},
      {"+-1", IntKind::InvalidDigit},
      {" 1", IntKind::InvalidDigit},
      {"1 ", IntKind::InvalidDigit},
      {"1\r", IntKind::InvalidDigit},
      {"1.0", IntKind::InvalidDigit},
      {"1e3", IntKind::InvalidDigit},
      {"0x10", IntKind::InvalidDigit},
      {"x", IntKind::InvalidDigit},
      {"\xD9\xA3", IntKind::InvalidDigit},  // ARABIC-INDIC DIGIT THREE
      {"12345678901a", IntKind::Overflow},  // the eleventh digit overflows before the letter
      {"a12345678901", IntKind::InvalidDigit},
      {"429496729a", IntKind::InvalidDigit},
      {"4294967296a", IntKind::Overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("field \"" + c.field + "\"");
    const auto got = parse_u32(c.field);
    if (const auto* value = std::get_if<std::uint32_t>(&c.expected)) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, std::get<IntKind>(c.expected));
    }
  }
}

TEST(ParseU32Test, DiagnosticsNameTheKind) {
  EXPECT_EQ(ParseIntError{IntKind::Empty}.diagnostic(),
            "ParseIntError: Empty (cannot parse integer from empty string)");
  EXPECT_EQ(ParseIntError{IntKind::InvalidDigit}.diagnostic(),
            "ParseIntError: InvalidDigit (invalid digit found in string)");
  EXPECT_EQ(ParseIntError{IntKind::Overflow}.diagnostic(),
            "ParseIntError: Overflow (number too large to fit in target type)");
}

TEST(ParseDecimalTest, DiagnosticsNameTheKind) {
  EXPECT_EQ(ParseDecimalError{DecKind::Empty}.diagnostic(),
            "ParseDecimalError: Empty (cannot parse float from empty string)");
  EXPECT_EQ(ParseDecimalError{DecKind::Invalid}.diagnostic(),
            "ParseDecimalError: Invalid (invalid float literal)");
}

struct DecimalCase {
  std::string field;
  std::variant<double, DecKind> expected;
};

void check_decimal_cases(const std::vector<DecimalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("field \"" + (c.field.size() > 80 ? c.field.substr(0, 80) + "..." : c.field) +
                 "\" of " + std::to_string(c.field.size()) + " bytes");
    const auto got = parse_decimal(c.field);
    if (const auto* value = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().diagnostic();
      if (std::isnan(*value)) {
        EXPECT_TRUE(std::isnan(*got));
        EXPECT_EQ(std::signbit(*got), std::signbit(*value));
      } else {
        EXPECT_EQ(bits(*got), bits(*value)) << *got << " instead of " << *value;
      }
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind, std::get<DecKind>(c.expected));
    }
  }
}

TEST(ParseDecimalTest, AcceptsTheGrammarAndNothingElse) {
  check_decimal_cases({
      {"100", 100.0},
      {"75.5", 75.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e2", 100.0},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"25e-1", 2.5},
      {"-.5e-1", -0.05},
      {"+80", 80.0},
      {"-5", -5.0},
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e5", -0.0},
      {"+0", 0.0},
      {"000123.4500", 123.45},
      {"inf", kInf},
      {"+inf", kInf},
      {"-inf", -kInf},
      {"NaN", kNaN},
      {"-NaN", -kNaN},
      {"", DecKind::Empty},
      {"+", DecKind::Invalid},
      {"-", DecKind::Invalid},
      {".", DecKind::Invalid},
      {"+.", DecKind::Invalid},
      {"80%", DecKind::Invalid},
      {"80 ", DecKind::Invalid},
      {" 80", DecKind::Invalid},
      {"80\r", DecKind::Invalid},
      {"1e", DecKind::Invalid},
      {"1e+", DecKind::Invalid},
      {"1e-", DecKind::Invalid},
      {"e5", DecKind::Invalid},
      {".e5", DecKind::Invalid},
      {"1e5.0", DecKind::Invalid},
      {"1.2.3", DecKind::Invalid},
      {"1e5e5", DecKind::Invalid},
      {"++1", DecKind::Invalid},
      {"+-1", DecKind::Invalid},
      {"--1", DecKind::Invalid},
      {"1,5", DecKind::Invalid},
      {"1_000", DecKind::Invalid},
      {"1'000", DecKind::Invalid},
      {"0x1p3", DecKind::Invalid},
      {"0x10", DecKind::Invalid},
      {"infinity", DecKind::Invalid},
      {"Infinity", DecKind::Invalid},
      {"Inf", DecKind::Invalid},
      {"INF", DecKind::Invalid},
      {"nan", DecKind::Invalid},
      {"NAN", DecKind::Invalid},
      {"nan(1)", DecKind::Invalid},
      {"NaN(1)", DecKind::Invalid},
      {"inf ", DecKind::Invalid},
      {"+-inf", DecKind::Invalid},
      {"1inf", DecKind::Invalid},
      {"\xD9\xA3", DecKind::Invalid},
  });
}

TEST(ParseDecimalTest, RoundsToNearestTiesToEven) {
  check_decimal_cases({
      {"0.1", 0.1},
      {"0.3", 0.3},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1, a tie: down to the even 2^53
      {"9007199254740995", 9007199254740996.0},  // 2^53 + 3, a tie: up to the even 2^53 + 4
      {"9007199254740993.00000000000000000000001", 9007199254740994.0},
      {"9007199254740992.99999999999999999999999", 9007199254740992.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", kInf},
      {"-1.7976931348623159e308", -kInf},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"-2.4703282292062327e-324", -0.0},
      {"1e-324", 0.0},
      {"1e308", 1e308},
      {"1e309", kInf},
      {"1e999", kInf},
      {"-1e999", -kInf},
      {"1e-999", 0.0},
      {"-1e-999", -0.0},
      {"0.000001e-318", 0.0},  // 1e-324 lies below half the smallest subnormal
      {"123456789012345678901234567890e-29", 1.23456789012345678901234567890},
      {repeat('9', 308), 1e308},
      {repeat('9', 309), kInf},
      {"1" + repeat('0', 400), kInf},
      {"0." + repeat('0', 300) + "1", 1e-301},
      {"0." + repeat('0', 400) + "1", 0.0},  // below every subnormal: no length limit
      {repeat('0', 1000) + "1.5", 1.5},
      {"0.1" + repeat('0', 1000), 0.1},
      {"0." + repeat('0', 1000) + "1e1001", 1.0},
      {"1" + repeat('0', 1000) + "e-1000", 1.0},
  });
}

TEST(ParseDecimalTest, ExponentsOfEighteenDigitsOrMoreGiveInfinityOrZero) {
  check_decimal_cases({
      {"1e100000000000000000", kInf},
      {"-1e100000000000000000", -kInf},
      {"1e+999999999999999999999", kInf},
      {"1e-100000000000000000", 0.0},
      {"-1e-100000000000000000", -0.0},
      {"0.0000001e100000000000000000", kInf},
      {"123.456e-100000000000000000", 0.0},
      // Too many digits for the length limit, but the exponent rule comes first.
      {"0." + repeat('3', 400) + "e-100000000000000000", 0.0},
      // Leading zeros of the exponent do not count.
      {"1e000000000000000000000001", 10.0},
      {"1e-00000000000000000000000000000000000001", 0.1},
      // Seventeen digits are an ordinary exponent.
      {"1e99999999999999999", kInf},
      {"1e-99999999999999999", 0.0},
      {"0." + repeat('0', 1000) + "1e99999999999999999", kInf},
      // A zero numeral stays zero, also under an exponent too long to read.
      {"0e100000000000000000", 0.0},
      {"-0e100000000000000000", -0.0},
      {"0.000e999999999999999999999", 0.0},
  });
}

TEST(ParseDecimalTest, RefusesNumeralsBeyondTheLengthLimit) {
  // n digits from the first to the last non-zero one; e the power of the last one.
  const std::string d179 = "1" + repeat('2', 177) + "3";  // 179 significant digits
  const std::string d180 = d179 + "7";
  const double from_179 = std::strtod(("1." + d179.substr(1)).c_str(), nullptr);
  check_decimal_cases({
      // 180 digits, 179 of them after the point: n - e = 359.
      {"1." + d180.substr(1), DecKind::Invalid},
      {"-1." + d180.substr(1), DecKind::Invalid},
      // 179 digits, 178 after the point: n - e = 357.
      {"1." + d179.substr(1), from_179},
      // 180 digits, 178 after the point: n - e = 358, still converted.
      {"12." + d180.substr(2), std::strtod(("12." + d180.substr(2)).c_str(), nullptr)},
      // Zeros around the significant digits do not count.
      {"000" + std::string("1.") + d179.substr(1) + "000", from_179},
      // A one-digit numeral far below the units: n - e = 1 + 327.
      {"1e-327", 0.0},
      // First digit at 10^-327: limited. One place lower: just zero.
      {"1" + repeat('0', 31) + "1e-359", DecKind::Invalid},
      {"1" + repeat('0', 31) + "1e-360", 0.0},
      // An exponent moves the places: 179 significant digits standing for 10^-178 and below
      // count like 179 digits after the point, 180 like 180.
      {d179 + "e-178", from_179},
      {d180 + "e-179", DecKind::Invalid},
      {"0.0" + d179, DecKind::Invalid},  // n - e = 179 + 180
      // 180 significant digits whose last one stands for 10^-30: n - e = 210.
      {d180 + "e-30", std::strtod((d180 + "e-30").c_str(), nullptr)},
      // The limit holds for large values too, as long as the last digit lies below the units.
      {"1" + repeat('0', 340) + "1e-30", DecKind::Invalid},
      // With the last non-zero digit at the units or above there is no limit.
      {"1" + repeat('0', 500) + "1", kInf},
      {"1" + repeat('0', 500) + "e-310", 1e190},
  });
}

// Random numerals of the grammar, each compared bit for bit with the C library's conversion,
// which is correctly rounded as well. The numerals stay within the length limit. The generator
// writes into one reused text and draws cheaply, so that the sanitizer build stays quick.
class DecimalGenerator {
 public:
  explicit DecimalGenerator(std::uint64_t seed) : rng_(seed) {}

  const std::string& next() {
    text_.clear();
    switch (pick(0, 9)) {
      case 0:
      case 1:
        midpoint();
        break;
      case 2:  // magnitudes around the largest finite double and in the subnormal range
        if (pick(0, 1)) {
          numeral(pick(0, 20), pick(0, 20), 280, 330);
        } else {
          numeral(pick(0, 3), pick(0, 20), -345, -300);
        }
        break;
      case 3:
        numeral(pick(0, 100), pick(0, 100), -150, 150);
        break;
      default:
        numeral(pick(0, 20), pick(0, 20), -30, 30);
        break;
    }
    return text_;
  }

 private:
  int pick(int lo, int hi) { return lo + static_cast<int>(rng_() % (hi - lo + 1)); }
  void digits(int n) {
    while (n > 0) {
      std::uint64_t r = rng_();
      for (int i = 0; i < 19 && n > 0; ++i, --n, r /= 10) text_ += static_cast<char>('0' + r % 10);
    }
  }
  void sign() {
    const int s = pick(0, 3);
    if (s == 0) text_ += '-';
    if (s == 1) text_ += '+';
  }
  void exponent(int value) {
    text_ += pick(0, 1) ? 'e' : 'E';
    if (value < 0) {
      text_ += '-';
    } else if (pick(0, 1)) {
      text_ += '+';
    }
    if (pick(0, 3) == 0) text_.append(pick(1, 3), '0');
    text_ += std::to_string(std::abs(value));
  }
  // Digits before and after the point, with at least one in all, then maybe an exponent. The
  // length limit is kept: n - e is at most twice the digit count minus the exponent.
  void numeral(int before, int after, int exp_lo, int exp_hi) {
    sign();
    digits(before);
    if (before == 0 && after == 0) after = 1;
    if (after > 0 || pick(0, 3) == 0) {
      text_ += '.';
      digits(after);
    }
    int e = pick(exp_lo, exp_hi);
    if (2 * (before + after) - e > 358) e = 2 * (before + after) - 358;
    if (e != 0 || pick(0, 1)) exponent(e);
  }
  // Exact midpoints between two neighbouring doubles, (2m + 1) * 2^(k - 1) with m of 53 bits,
  // and numerals a hair above or below them.
  void midpoint() {
    __extension__ typedef unsigned __int128 U128;
    const std::uint64_t m = (std::uint64_t{1} << 52) | (rng_() >> 12);
    U128 value = 2 * static_cast<U128>(m) + 1;
    int point = 0;  // digits after the point
    if (pick(0, 1)) {
      value <<= pick(0, 20);
    } else {
      point = pick(1, 20);  // (2m + 1) / 2^j = (2m + 1) * 5^j / 10^j
      for (int i = 0; i < point; ++i) value *= 5;
    }
    char buffer[64];
    char* begin = buffer + sizeof buffer;
    for (int written = 0; value != 0 || written <= point; ++written) {
      if (written == point && point > 0) *--begin = '.';
      *--begin = static_cast<char>('0' + static_cast<int>(value % 10));
      value /= 10;
    }
    sign();
    const std::size_t start = text_.size();
    text_.append(begin, buffer + sizeof buffer);
    switch (pick(0, 3)) {
      case 0:  // just above the midpoint
        if (point == 0) text_ += '.';
        text_ += "0000000000000000001";
        break;
      case 1: {  // one unit less in the last place: just below the midpoint
        std::size_t i = text_.size() - 1;
        for (; i > start && (text_[i] == '0' || text_[i] == '.'); --i) {
          if (text_[i] == '0') text_[i] = '9';
        }
        --text_[i];
        break;
      }
      default:
        break;
    }
  }

  std::mt19937_64 rng_;
  std::string text_;
};

TEST(ParseDecimalTest, AgreesWithTheCLibraryOnRandomNumerals) {
  constexpr int kCases = 300000;
  DecimalGenerator generator(20240611);
  int mismatches = 0;
  for (int i = 0; i < kCases; ++i) {
    const std::string& numeral = generator.next();
    const auto got = parse_decimal(numeral);
    const double expected = std::strtod(numeral.c_str(), nullptr);
    if (!got.has_value() || bits(*got) != bits(expected)) {
      ADD_FAILURE() << "numeral " << numeral << ": "
                    << (got ? std::to_string(*got) : got.error().diagnostic()) << ", expected "
                    << expected;
      if (++mismatches == 10) break;
    }
  }
}

}  // namespace
}  // namespace pelta
