// The decimal rule against glibc's strtod: every numeral the grammar accepts within the length
// limit converts to the same double, bit for bit (NaN and the sign of zero included); everything
// else fails, with Empty for the empty field only.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "numbers.hpp"

namespace {

// The length limit as the contract states it: n significant digits whose last one stands for
// 10^e, e negative, with n - e above 358, unless the first one stands below 10^-327. Exponents
// of 18 digits or more settle the value before any limit applies.
bool over_length_limit(std::string_view field) {
  if (field.starts_with('+') || field.starts_with('-')) field.remove_prefix(1);
  if (field == "inf" || field == "NaN") return false;
  const std::size_t e = field.find_first_of("eE");
  const std::string_view mantissa = field.substr(0, e);
  std::string_view exponent_text = e == std::string_view::npos ? "" : field.substr(e + 1);
  bool exponent_negative = false;
  if (exponent_text.starts_with('+') || exponent_text.starts_with('-')) {
    exponent_negative = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string digits =
      std::string(whole) +
      std::string(point == std::string_view::npos ? "" : mantissa.substr(point + 1));
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;  // zero
  const std::size_t last = digits.find_last_not_of('0');
  while (exponent_text.starts_with('0')) exponent_text.remove_prefix(1);
  if (exponent_text.size() >= 18) return false;
  __int128 exponent = 0;
  for (char c : exponent_text) exponent = exponent * 10 + (c - '0');
  if (exponent_negative) exponent = -exponent;
  auto power_of = [&](std::size_t index) {
    return static_cast<__int128>(whole.size()) - 1 - static_cast<__int128>(index) + exponent;
  };
  const __int128 n = static_cast<__int128>(last - first) + 1;
  const __int128 last_power = power_of(last);
  return last_power < 0 && n - last_power > 358 && power_of(first) >= -327;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string field(reinterpret_cast<const char*>(data), size);
  const auto parsed = pelta::parse_decimal(field);
  if (field.empty()) {
    fuzz::check(!parsed && parsed.error().kind == pelta::ParseDecimalError::Kind::Empty,
                "the empty field fails with Empty");
    return 0;
  }
  const bool accepted = fuzz::decimal_grammar_accepts(field) && !over_length_limit(field);
  if (!accepted) {
    fuzz::check(!parsed && parsed.error().kind == pelta::ParseDecimalError::Kind::Invalid,
                "a field outside the grammar or the length limit fails with Invalid");
    return 0;
  }
  fuzz::check(parsed.has_value(), "a numeral the grammar accepts converts");
  // The field holds no NUL (the grammar has none), so strtod reads all of it.
  char* end = nullptr;
  const double expected = std::strtod(field.c_str(), &end);
  fuzz::check(end == field.c_str() + field.size(), "strtod reads the whole numeral");
  fuzz::check(std::bit_cast<std::uint64_t>(*parsed) == std::bit_cast<std::uint64_t>(expected),
              "parse_decimal and strtod give the same bits");
  return 0;
}
