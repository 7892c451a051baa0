#include "numbers.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace pelta {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view kind_name(ParseIntError::Kind kind) {
  switch (kind) {
    case ParseIntError::Kind::Empty:
      return "Empty";
    case ParseIntError::Kind::InvalidDigit:
      return "InvalidDigit";
    case ParseIntError::Kind::Overflow:
      return "Overflow";
  }
  return "Unknown";
}

std::string_view kind_name(ParseDecimalError::Kind kind) {
  switch (kind) {
    case ParseDecimalError::Kind::Empty:
      return "Empty";
    case ParseDecimalError::Kind::Invalid:
      return "Invalid";
  }
  return "Unknown";
}

// An exponent of this many digits (leading zeros not counted) makes any non-zero numeral
// infinite or zero, so it is never converted into a number.
constexpr std::size_t kHugeExponentDigits = 18;

// The longest numeral the conversion takes: with the last non-zero digit below the units, the
// digits from the first non-zero one down to that power of ten may span at most this many places.
constexpr std::int64_t kMaxSpanBelowUnits = 358;
// The length limit only applies while the first non-zero digit stands for 10^-327 or more.
constexpr std::int64_t kLowestLimitedPower = -327;

// A numeral whose first non-zero digit stands for 10^309 or more exceeds the largest double;
// one whose first non-zero digit stands for 10^-325 or less lies below half the smallest
// subnormal. Both are settled without converting.
constexpr std::int64_t kInfinitePower = 309;
constexpr std::int64_t kZeroPower = -325;

// Room for the significant digits of every numeral that reaches the conversion (at most 358 by
// the length limit and the range tests), an 'e', a sign and the exponent.
constexpr std::size_t kCanonicalCapacity = 400;

struct Numeral {
  std::string_view integral;    // digits before the point
  std::string_view fractional;  // digits after the point
  std::string_view exponent;    // digits of the exponent, without its sign
  bool exponent_negative = false;
};

// The numeral grammar after the sign: digits, optionally a point and digits, at least one digit
// in all, then optionally e or E, an optional sign and at least one digit. Nothing may follow.
bool parse_numeral(std::string_view text, Numeral& out) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  out.integral = text.substr(0, i);
  if (i < text.size() && text[i] == '.') {
    std::size_t start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    out.fractional = text.substr(start, i - start);
  }
  if (out.integral.empty() && out.fractional.empty()) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      out.exponent_negative = text[i] == '-';
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    out.exponent = text.substr(start, i - start);
    if (out.exponent.empty()) return false;
  }
  return i == text.size();
}

double with_sign(bool negative, double magnitude) { return negative ? -magnitude : magnitude; }

}  // namespace

std::string ParseIntError::describe() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::Overflow:
      return "number too large to fit in target type";
  }
  return "unknown integer parse error";
}

std::string ParseIntError::diagnostic() const {
  return "ParseIntError: " + std::string(kind_name(kind)) + " (" + describe() + ")";
}

std::string ParseDecimalError::describe() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse float from empty string";
    case Kind::Invalid:
      return "invalid float literal";
  }
  return "unknown float parse error";
}

std::string ParseDecimalError::diagnostic() const {
  return "ParseDecimalError: " + std::string(kind_name(kind)) + " (" + describe() + ")";
}

std::expected<std::uint32_t, ParseIntError> parse_u32(std::string_view field) {
  if (field.empty()) return std::unexpected(ParseIntError{ParseIntError::Kind::Empty});
  if (field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::unexpected(ParseIntError{ParseIntError::Kind::Empty});
  std::uint64_t value = 0;
  for (char c : field) {
    // The digit test comes first for every byte: the first offending byte names the error.
    if (!is_digit(c)) return std::unexpected(ParseIntError{ParseIntError::Kind::InvalidDigit});
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(ParseIntError{ParseIntError::Kind::Overflow});
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<double, ParseDecimalError> parse_decimal(std::string_view field) {
  const auto invalid = std::unexpected(ParseDecimalError{ParseDecimalError::Kind::Invalid});
  if (field.empty()) return std::unexpected(ParseDecimalError{ParseDecimalError::Kind::Empty});

  bool negative = false;
  if (field.front() == '+' || field.front() == '-') {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field == "inf") return with_sign(negative, std::numeric_limits<double>::infinity());
  if (field == "NaN") return with_sign(negative, std::numeric_limits<double>::quiet_NaN());

  Numeral numeral;
  if (!parse_numeral(field, numeral)) return invalid;

  // Places are counted over the digits before and after the point as one sequence.
  const std::size_t integral_len = numeral.integral.size();
  const std::size_t total_len = integral_len + numeral.fractional.size();
  auto digit_at = [&](std::size_t i) {
    return i < integral_len ? numeral.integral[i] : numeral.fractional[i - integral_len];
  };
  std::size_t first = 0;
  while (first < total_len && digit_at(first) == '0') ++first;
  // Zero is zero whatever its exponent says, also an exponent too long to read.
  if (first == total_len) return with_sign(negative, 0.0);
  std::size_t last = total_len - 1;
  while (digit_at(last) == '0') --last;

  std::string_view exponent_digits = numeral.exponent;
  while (!exponent_digits.empty() && exponent_digits.front() == '0')
    exponent_digits.remove_prefix(1);
  if (exponent_digits.size() >= kHugeExponentDigits) {
    return with_sign(negative,
                     numeral.exponent_negative ? 0.0 : std::numeric_limits<double>::infinity());
  }
  std::int64_t exponent = 0;
  for (char c : exponent_digits) exponent = exponent * 10 + (c - '0');
  if (numeral.exponent_negative) exponent = -exponent;

  // The powers of ten that the first and the last non-zero digit stand for. The exponent is
  // below 10^17 and the positions are bounded by the line length, so nothing overflows.
  const std::int64_t units = static_cast<std::int64_t>(integral_len) - 1;
  const std::int64_t first_power = units - static_cast<std::int64_t>(first) + exponent;
  const std::int64_t last_power = units - static_cast<std::int64_t>(last) + exponent;
  const std::int64_t significant = first_power - last_power + 1;

  if (last_power < 0 && significant - last_power > kMaxSpanBelowUnits &&
      first_power >= kLowestLimitedPower) {
    return invalid;
  }
  if (first_power >= kInfinitePower) {
    return with_sign(negative, std::numeric_limits<double>::infinity());
  }
  if (first_power <= kZeroPower) return with_sign(negative, 0.0);

  // What is left has at most kMaxSpanBelowUnits significant digits and a small exponent. It is
  // handed to the conversion in a canonical form, the significant digits and the power of the
  // last one, which has exactly the value of the numeral: padding zeros and huge written
  // exponents never reach it.
  std::array<char, kCanonicalCapacity> canonical;
  char* out = canonical.data();
  for (std::size_t i = first; i <= last; ++i) *out++ = digit_at(i);
  *out++ = 'e';
  auto [end, ec] = std::to_chars(out, canonical.data() + canonical.size(), last_power);
  if (ec != std::errc()) return invalid;

  double magnitude = 0.0;
  auto result = std::from_chars(canonical.data(), end, magnitude, std::chars_format::general);
  if (result.ptr != end) return invalid;
  if (result.ec == std::errc::result_out_of_range) {
    // The conversion leaves the value alone when it rounds past the largest double or below
    // the smallest subnormal; the numeral says which of the two it is.
    magnitude = first_power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    return invalid;
  }
  return with_sign(negative, magnitude);
}

}  // namespace pelta
