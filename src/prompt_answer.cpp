#include "prompt_answer.hpp"

#include <algorithm>

#include "path_components.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

std::string without_trailing_blanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

std::string without_quotes(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::string with_home(std::string_view text, const std::optional<std::string>& home) {
  const bool tilde =
      text.starts_with("~/") || (kNativePathStyle == PathStyle::Windows && text.starts_with("~\\"));
  if (!tilde || !home || home->empty()) return std::string(text);
  return *home + std::string(text.substr(1));
}

}  // namespace

std::expected<std::string, std::vector<std::string>> path_meant(
    const std::string& answer, const std::function<bool(const std::string&)>& names_something,
    const std::optional<std::string>& home) {
  std::vector<std::string> tried = {answer};
  const std::string trimmed = without_trailing_blanks(answer);
  const std::string unquoted = without_quotes(trimmed);
  for (const std::string& text : {trimmed, unquoted, with_home(unquoted, home)})
    if (!text.empty() && std::ranges::find(tried, text) == tried.end()) tried.push_back(text);
  for (const std::string& text : tried)
    if (names_something(text)) return text;
  return std::unexpected(std::move(tried));
}

std::string nothing_named_text(std::string_view what, const std::vector<std::string>& tried) {
  const auto quoted = [](const std::string& text) { return "'" + escaped_for_display(text) + "'"; };
  std::string text = std::string(what) + " " + quoted(tried.front()) + " does not exist";
  if (tried.size() == 1) return text;
  text += tried.size() == 2 ? ", nor does " : ", nor do ";
  for (std::size_t i = 1; i < tried.size(); ++i) {
    if (i > 1) text += i + 1 == tried.size() ? " and " : ", ";
    text += quoted(tried[i]);
  }
  return text;
}

}  // namespace pelta
