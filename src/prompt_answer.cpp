/*
 * Builds the list of readings a typed or pasted path can have, then asks the caller's predicate
 * about them in order and returns the first it accepts. Each reading starts from the result of an
 * earlier one: blanks come off first, then quotes, and what is left is taken either as a file URI
 * or as shell-like text, never as both. When none is accepted, the whole list goes back as the
 * error, in the form the message builder at the end takes.
 */
#include "prompt_answer.hpp"

#include <algorithm>

#include "path_components.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

// An answer of blanks alone gives an empty text, which path_meant then leaves out of its list.
std::string without_surrounding_blanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t");
  if (end == std::string_view::npos) return {};
  const std::size_t start = text.find_first_not_of(" \t");
  return std::string(text.substr(start, end + 1 - start));
}

std::string without_quotes(std::string_view text) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

bool is_separator(char c) {
  return c == '/' || (kNativePathStyle == PathStyle::Windows && c == '\\');
}

std::string with_home(std::string_view text, const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::string(text);
  // The character after the name must be a separator or the end, so "~bob/x" and "$HOMEPAGE" stay
  // as they are.
  for (std::string_view name : {"~", "$HOME", "${HOME}"})
    if (text.starts_with(name) && (text.size() == name.size() || is_separator(text[name.size()])))
      return *home + std::string(text.substr(name.size()));
  return std::string(text);
}

// Each character after a backslash as itself, as a shell reads a word outside quotes; nothing on
// Windows, where a backslash separates folders.
std::optional<std::string> unescaped(std::string_view text) {
  if (kNativePathStyle == PathStyle::Windows) return std::nullopt;
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    plain += text[i];
  }
  return plain;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file:// URI ("file:///home/me/My%20Games", "file://localhost/...", on Windows
// "file:///C:/Games" and "file://server/share/..."), percent-encoded bytes decoded; nothing when
// text is no such URI.
std::optional<std::string> path_of_file_uri(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  if (text.size() < kScheme.size() ||
      !std::ranges::equal(text.substr(0, kScheme.size()), kScheme,
                          [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
    return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (host == "localhost") host = {};
  std::string path;
  for (std::size_t i = slash; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // A cut-off or non-hex escape, such as "%4" at the end or "%zz", makes the whole text no URI,
    // so path_meant goes on to read it as plain text.
    if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0)
      return std::nullopt;
    // For "%20" this is 2 * 16 + 0 = 32, a blank.
    path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
    i += 2;
  }
  if constexpr (kNativePathStyle == PathStyle::Windows) {
    std::ranges::replace(path, '/', '\\');
    // "\C:\Games" is the drive's path "C:\Games"; with a host, "\\server\share\...".
    if (!host.empty()) return "\\\\" + std::string(host) + path;
    if (path.size() >= 3 && path[2] == ':') return path.substr(1);
    return path;
  } else {
    // A host other than localhost has no local path form here.
    if (!host.empty()) return std::nullopt;
    return path;
  }
}

}  // namespace

std::expected<std::string, std::vector<std::string>> path_meant(
    const std::string& answer, const std::function<bool(const std::string&)>& names_something,
    const std::optional<std::string>& home) {
  // The answer goes in without add, even when empty, so the list always has a first element for
  // nothing_named_text to quote.
  std::vector<std::string> tried = {answer};
  const auto add = [&](const std::string& text) {
    if (!text.empty() && std::ranges::find(tried, text) == tried.end()) tried.push_back(text);
  };
  const std::string trimmed = without_surrounding_blanks(answer);
  const std::string unquoted = without_quotes(trimmed);
  add(trimmed);
  add(unquoted);
  if (std::optional<std::string> uri_path = path_of_file_uri(unquoted)) {
    add(*uri_path);
  } else {
    const std::string plain = unescaped(unquoted).value_or(unquoted);
    add(plain);
    // Without a home, or without a leading home name, this equals plain and add drops it as a
    // duplicate.
    add(with_home(plain, home));
  }
  for (const std::string& text : tried)
    if (names_something(text)) return text;
  return std::unexpected(std::move(tried));
}

// tried must not be empty, since front() is read unchecked.
std::string nothing_named_text(std::string_view what, const std::vector<std::string>& tried) {
  const auto quoted = [](const std::string& text) { return "'" + escaped_for_display(text) + "'"; };
  std::string text = std::string(what) + " " + quoted(tried.front()) + " does not exist";
  if (tried.size() == 1) return text;
  text += tried.size() == 2 ? ", nor does " : ", nor do ";
  for (std::size_t i = 1; i < tried.size(); ++i) {
    // The last text gets " and ", those between a comma: four tried texts end in "nor do 'b', 'c'
    // and 'd'".
    if (i > 1) text += i + 1 == tried.size() ? " and " : ", ";
    text += quoted(tried[i]);
  }
  return text;
}

}  // namespace pelta
