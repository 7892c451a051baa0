/*
 * Cuts captured program output at its progress line, judges single drawings of that line and
 * builds the text expected after it. Tests can match the drawings in progress against
 * is_progress_line and the rest against closing_texts.
 */
#include "transcript.hpp"

#include <regex>

#include "utf8.hpp"

namespace pelta::test {

// Each drawing runs from its carriage return to the next one or to a line feed: "Hi\r1\r2\nDone\n"
// gives before "Hi", progress "1" and "2", and after "\nDone\n".
Transcript split_transcript(const std::string& out) {
  Transcript t;
  std::size_t first_cr = out.find('\r');
  if (first_cr == std::string::npos) {
    // No progress line was drawn: "Done" follows a bare line feed.
    std::size_t done = out.find("\nDone\n");
    // Without "Done" everything goes to before, and after stays empty.
    std::size_t cut = done == std::string::npos ? out.size() : done;
    t.before = out.substr(0, cut);
    t.after = out.substr(cut);
    return t;
  }
  t.before = out.substr(0, first_cr);
  std::size_t pos = first_cr;
  while (pos < out.size() && out[pos] == '\r') {
    std::size_t end = out.find_first_of("\r\n", pos + 1);
    if (end == std::string::npos) end = out.size();
    t.progress.push_back(out.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  t.after = out.substr(pos);
  return t;
}

bool is_progress_line(const std::string& line, std::uint64_t count, std::uint64_t total,
                      std::size_t width) {
  // Each glyph is several bytes in UTF-8, so it is grouped for the star to repeat it whole.
  static const std::regex shape(
      "^(\\d+) / (\\d+) ╢((?:▌)*)((?:░)*)╟ (\\d+\\.\\d\\d) % (\\d+\\.\\d\\d)/s( \\d+[sm])?$");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return false;
  if (m[1] != std::to_string(count) || m[2] != std::to_string(total)) return false;
  if (count_chars(line) != width - 1) return false;
  bool done = count == total;
  // At 5 of 5 no ░ and no time left may appear; at 4 of 5 both must.
  if (done != (m[4].length() == 0) || done == m[7].matched) return false;
  return !done || m[5] == "100.00";
}

std::string closing_texts(const std::vector<std::string>& failure_lines) {
  std::string text = "\nDone\nThe importer was unable to open the following charts:\n";
  for (const std::string& line : failure_lines) text += line + "\n";
  return text + "\nPress return to close...\n";
}

}  // namespace pelta::test
