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

// The verbatim form of path, which the system takes as it is: \\?\ followed by the root (a
// drive "C:\", a share "UNC\server\share\" or a device such as "pipe\") and the names. A relative
// path is made absolute from the current folder (of its drive), either separator becomes a
// backslash, a run of them one, "." and ".." are resolved as the system resolves them; every name
// is kept exactly as written, so that a trailing dot or space and a device name such as "nul" or
// "com1.txt" are ordinary names. A path that is verbatim already ("\\?\", "\??\") only has its
// runs of backslashes made one. Empty for an empty path.
std::wstring verbatim_path(std::wstring_view path);

// The length of the root of a verbatim path with the backslash after it: "\\?\C:\",
// "\\?\UNC\server\share\" or "\\?\device\"; the whole path when it is no more than a root.
std::size_t verbatim_root_length(std::wstring_view path);

// The verbatim form of a UTF-8 (or WTF-8) path, for every file function of the system.
std::wstring to_wide_path(std::string_view path);

}  // namespace pelta::platform::windows
