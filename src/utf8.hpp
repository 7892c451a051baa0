#pragma once

#include <string_view>

namespace pelta {

// True when bytes is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The number of UTF-8 sequences in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);

}  // namespace pelta
