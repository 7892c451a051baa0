// Text at the Windows boundary: the program keeps UTF-8, the system speaks UTF-16. Names that the
// system hands over may hold unpaired surrogates; those become WTF-8 (a surrogate written as its
// three-byte generalized UTF-8 form), which round-trips to the same UTF-16 but is not valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelta::platform::windows {

// UTF-16 of UTF-8 or WTF-8 text. A byte that starts no well-formed sequence becomes U+FFFD.
std::wstring to_utf16(std::string_view text);

// WTF-8 of UTF-16 text: lossless, also for unpaired surrogates.
std::string to_wtf8(std::wstring_view text);

// UTF-8 of UTF-16 text, or nothing when it holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);

// What GetFullPathNameW makes of path: absolute, with backslashes, "." and ".." removed; empty
// when it fails.
std::wstring full_path_name(const std::wstring& path);

// A path for the wide file functions. Paths whose absolute form is too long for the classic
// length limit are made absolute and given the \\?\ prefix, which lifts the limit; the others
// pass unchanged.
std::wstring to_wide_path(std::string_view path);

}  // namespace pelta::platform::windows
