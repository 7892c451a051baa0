#pragma once

#include <string>
#include <string_view>

namespace pelta {

// True when bytes is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// bytes as text that can be shown on one line: valid UTF-8 as it is, every byte that is not part of
// a valid sequence, and every control character, as \xNN (two upper-case hex digits).
std::string escaped_for_display(std::string_view bytes);

// bytes as valid UTF-8: valid sequences (control characters included) as they are, every byte that
// is not part of one as \xNN, as escaped_for_display writes it.
std::string escaped_where_not_utf8(std::string_view bytes);

// The number of UTF-8 sequences in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);

}  // namespace pelta
