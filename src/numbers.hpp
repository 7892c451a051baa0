// The two number rules of score fields: unsigned 32-bit integers and decimal numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelta {

struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, Overflow };
  Kind kind;
  std::string describe() const;
  std::string diagnostic() const;
};

struct ParseDecimalError {
  enum class Kind { Empty, Invalid };
  Kind kind;
  std::string describe() const;
  std::string diagnostic() const;
};

// One optional leading '+', then ASCII digits only; the value must fit in 32 bits unsigned.
std::expected<std::uint32_t, ParseIntError> parse_u32(std::string_view field);

// An optional sign, then "inf", "NaN" or a decimal numeral with an optional exponent, rounded
// to the nearest double (ties to even); past the range of doubles it is infinity or zero, with
// the sign. An exponent of 18 or more digits gives infinity or zero outright. Too long a numeral
// fails with Invalid: n significant digits whose last one stands for 10^e, e negative, with
// n - e above 358, unless the first one stands below 10^-327.
std::expected<double, ParseDecimalError> parse_decimal(std::string_view field);

}  // namespace pelta
