// Reading back what the program wrote to standard output: the texts before the progress line,
// each drawing of the progress line, and the texts after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelta::test {

struct Transcript {
  std::string before;                 // up to the first carriage return
  std::vector<std::string> progress;  // every drawing, without its carriage return
  std::string after;                  // from the line feed that ends the progress line
};

Transcript split_transcript(const std::string& out);

// True when line is a drawing of count of total at the given width with the run's glyphs:
// counter, bar, percentage, rate and, while jobs remain, the time left; width - 1 characters.
bool is_progress_line(const std::string& line, std::uint64_t count, std::uint64_t total,
                      std::size_t width = 80);

// The texts of a complete run after the progress line, for the given failure lines.
std::string closing_texts(const std::vector<std::string>& failure_lines);

}  // namespace pelta::test
