/*
 * Cuts a path text into views of its prefix, root and names, working on the characters alone.
 * path_components first measures a Windows prefix, which also settles whether the slash still
 * separates, then takes a root and walks the names. Trimming trailing separators reuses that split
 * and finds its cut from where the last view lies in the text, so the views have to point into the
 * caller's path and not into copies.
 */
#include "path_components.hpp"

#include <algorithm>

namespace pelta {
namespace {

bool is_separator(char c, PathStyle style, bool verbatim) {
  if (c == '\\') return style == PathStyle::Windows;
  // After a verbatim prefix the slash is an ordinary name character: "\\?\C:\a/b" ends in the
  // single name "a/b".
  if (c == '/') return style == PathStyle::Posix || !verbatim;
  return false;
}

// The length of a Windows prefix at the start of path: a drive ("C:"), a share
// ("\\server\share"), a device ("\\.\name") or a verbatim form ("\\?\..."). Sets verbatim for
// the last, after which only the backslash separates.
std::size_t windows_prefix_length(std::string_view path, bool& verbatim) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  auto component_end = [&](std::size_t from, bool backslash_only) {
    std::size_t i = from;
    while (i < path.size() && !(backslash_only ? path[i] == '\\' : sep(path[i]))) ++i;
    return i;
  };
  if (path.starts_with("\\\\?\\")) {
    verbatim = true;
    std::size_t rest = 4;
    if (path.substr(rest).starts_with("UNC\\")) {
      // The prefix runs through the share, so "\\?\UNC\srv\pub\x" has its server end at 11 and
      // gives 15.
      std::size_t server_end = component_end(rest + 4, true);
      if (server_end == path.size()) return server_end;
      return component_end(server_end + 1, true);
    }
    std::size_t end = component_end(rest, true);
    return end;
  }
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    if (path.size() >= 4 && path[2] == '.' && sep(path[3])) return component_end(4, false);
    std::size_t server_end = component_end(2, false);
    // With an empty server name, as in "//" or "///a", there is no share, and the caller takes the
    // separators as a root.
    if (server_end == 2) return 0;
    if (server_end == path.size()) return server_end;
    return component_end(server_end + 1, false);
  }
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  return 0;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path, PathStyle style) {
  std::vector<std::string_view> components;
  std::size_t i = 0;
  bool verbatim = false;
  if (style == PathStyle::Windows) {
    i = windows_prefix_length(path, verbatim);
    if (i > 0) components.push_back(path.substr(0, i));
  }
  bool has_root = i < path.size() && is_separator(path[i], style, verbatim);
  if (has_root) {
    components.push_back(path.substr(i, 1));
    while (i < path.size() && is_separator(path[i], style, verbatim)) ++i;
  }
  // True only with neither prefix nor root: "./a" keeps its dot, while "C:.\a" gives "C:" and "a".
  bool at_start = components.empty();
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end], style, verbatim)) ++end;
    std::string_view name = path.substr(i, end - i);
    // "." means nothing except at the very start of a relative path.
    if (!name.empty() && (name != "." || (at_start && !verbatim))) components.push_back(name);
    at_start = false;
    i = end;
    while (i < path.size() && is_separator(path[i], style, verbatim)) ++i;
  }
  return components;
}

std::string_view without_trailing_separators(std::string_view path, PathStyle style) {
  const std::vector<std::string_view> components = path_components(path, style);
  if (components.empty()) return path;
  const std::string_view last = components.back();
  // The root is the one component made of a separator.
  if (last.size() == 1 && is_separator(last[0], style, false)) return path;
  const std::size_t end = static_cast<std::size_t>(last.data() - path.data()) + last.size();
  const std::string_view after = path.substr(end);
  // Dropped dots may follow the last name: "a/." splits into "a" alone, but the remaining "/." is
  // not all separators, so the path comes back unchanged.
  const bool only_separators = std::ranges::all_of(
      after, [&](char c) { return c == '\\' ? style == PathStyle::Windows : c == '/'; });
  return only_separators ? path.substr(0, end) : path;
}

}  // namespace pelta
