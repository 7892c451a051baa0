// What the fuzz targets share: a check that survives NDEBUG, a quiet diagnostic sink, and plain
// reference forms of the grammars that the targets hold the program's code against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Aborts, so that libFuzzer keeps the input: the property named did not hold.
[[noreturn]] inline void fail(const char* property,
                              std::source_location where = std::source_location::current()) {
  (void)std::fprintf(stderr, "%s:%u: property failed: %s\n", where.file_name(),
                     static_cast<unsigned>(where.line()), property);
  std::abort();
}

inline void check(bool holds, const char* property,
                  std::source_location where = std::source_location::current()) {
  if (!holds) fail(property, where);
}

// A fatal failure writes its diagnostic before it throws; fuzzing expects many of them.
inline void discard_diagnostic(std::string_view) {}

// Decodes code points one by one, the way the standard defines UTF-8: the number of code
// points when text is well formed, nothing otherwise.
inline std::optional<std::size_t> utf8_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length]) return std::nullopt;           // overlong
    if (point >= 0xD800 && point <= 0xDFFF) return std::nullopt;  // surrogate
    if (point > 0x10FFFF) return std::nullopt;                    // beyond Unicode
    i += length;
    ++count;
  }
  return count;
}

// Splits text at every separator, keeping empty pieces.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

inline bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The unsigned field rule: an optional '+', then one or more digits, at most 4294967295.
inline std::optional<std::uint32_t> reference_u32(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty() || !all_digits(field)) return std::nullopt;
  while (field.size() > 1 && field.front() == '0') field.remove_prefix(1);
  if (field.size() > 10 || (field.size() == 10 && field > "4294967295")) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(std::string(field)));
}

// The decimal grammar: an optional sign, then "inf", "NaN", or digits with an optional point
// (at least one digit on either side of it) and an optional exponent of one or more digits.
inline bool decimal_grammar_accepts(std::string_view field) {
  if (field.starts_with('+') || field.starts_with('-')) field.remove_prefix(1);
  if (field == "inf" || field == "NaN") return true;
  const std::size_t e = field.find_first_of("eE");
  const std::string_view mantissa = field.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = field.substr(e + 1);
    if (exponent.starts_with('+') || exponent.starts_with('-')) exponent.remove_prefix(1);
    if (exponent.empty() || !all_digits(exponent)) return false;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  return all_digits(whole) && all_digits(part) && !(whole.empty() && part.empty());
}

}  // namespace fuzz
