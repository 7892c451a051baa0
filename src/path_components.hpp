// Splitting path texts into components, as the platform's path rules do.
#pragma once

#include <string_view>
#include <vector>

namespace pelta {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The components of path: a prefix and a root first where there are any, then the names; a run
// of separators counts as one and "." is dropped except at the start of a relative path. Views of
// path.
std::vector<std::string_view> path_components(std::string_view path, PathStyle style);

// path without the separators after its last name ("lib/" is "lib"); a root keeps its own ("/",
// "C:\\"). A view of path.
std::string_view without_trailing_separators(std::string_view path, PathStyle style);

}  // namespace pelta
