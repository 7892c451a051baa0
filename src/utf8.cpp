#include "utf8.hpp"

#include <cstdint>
#include <string>

namespace pelta {

namespace {

// The length of the valid UTF-8 sequence that starts with a lead byte c >= 0x80 at p (at most
// end - p bytes are there), or 0 when none does.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0)
      lo = 0xA0;  // no overlong forms
    else if (c == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0)
      lo = 0x90;  // no overlong forms
    else if (c == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) <= need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i <= need; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Most score text is ASCII: skip it eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      __builtin_memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

namespace {

std::string escaped(std::string_view bytes, bool controls) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 1;
    if (c >= 0x80) length = sequence_length(p, end);
    // A control character would break the line the text is shown on.
    if (length == 0 || (controls && (c < 0x20 || c == 0x7F))) {
      text += "\\x";
      text += kDigits[c >> 4];
      text += kDigits[c & 0x0F];
      ++p;
      continue;
    }
    text.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return text;
}

}  // namespace

std::string escaped_for_display(std::string_view bytes) { return escaped(bytes, true); }

std::string escaped_where_not_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return escaped(bytes, false);
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace pelta
