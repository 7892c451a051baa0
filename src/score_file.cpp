#include "score_file.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "utf8.hpp"

namespace pelta {
namespace {

constexpr std::string_view kHardPrefix = "hard,normal,normal,on,on,on";
constexpr std::string_view kNormalPrefix = "normal,normal,normal,on,on,on";

}  // namespace

ScoreLineReader::ScoreLineReader(platform::File file)
    : file_(std::move(file)), buffer_(kScoreReadBufferSize) {}

// The bytes read ahead fill the buffer once; after them comes what the next read gave, or the
// next read itself.
ScoreLineReader::ScoreLineReader(ScoreFileBytes read, platform::File rest)
    : file_(std::move(rest)),
      buffer_(std::move(read.bytes)),
      end_(buffer_.size()),
      eof_(read.ended),
      error_(std::move(read.error)) {}

std::expected<std::optional<std::string_view>, IoError> ScoreLineReader::next_line() {
  // line_ keeps its capacity from line to line, so a file of short lines allocates once.
  line_.clear();
  bool ended_by_lf = false;
  while (!ended_by_lf) {
    if (begin_ == end_) {
      if (eof_) break;
      if (error_) return std::unexpected(*error_);
      // Always a piece of the same size, after bytes read ahead too: a read that fails part-way
      // through the file fails at the same piece.
      if (buffer_.size() < kScoreReadBufferSize) buffer_.resize(kScoreReadBufferSize);
      auto read = file_.read(std::span<char>(buffer_.data(), kScoreReadBufferSize));
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read == 0) {
        eof_ = true;
        break;
      }
      begin_ = 0;
      end_ = *read;
    }
    const char* start = buffer_.data() + begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
    line_.append(start, take);
    begin_ += take;
    ended_by_lf = lf != nullptr;
  }
  if (line_.empty()) return std::optional<std::string_view>();

  // Every line, accepted or not, must be text before anything else looks at it.
  if (!is_valid_utf8(line_)) {
    return std::unexpected(
        IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  std::string_view line = line_;
  if (ended_by_lf) {
    line.remove_suffix(1);
    // Only a CR that stood right before the LF belongs to the line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return std::optional<std::string_view>(line);
}

std::expected<ScoreLineReader, IoError> read_score_lines(const std::string& score_path) {
  auto file = platform::open_for_reading(score_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return ScoreLineReader(std::move(*file));
}

bool is_accepted_score_line(std::string_view line) {
  return line.starts_with(kHardPrefix) || line.starts_with(kNormalPrefix);
}

FieldList::FieldList(std::string_view part)
    : part_(part), size_(static_cast<std::size_t>(std::count(part.begin(), part.end(), ',')) + 1) {}

std::string_view FieldList::operator[](std::size_t index) const {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = part_.find(',', start) + 1;
  return part_.substr(start, part_.find(',', start) - start);
}

std::vector<std::string_view> FieldList::to_vector() const {
  std::vector<std::string_view> fields;
  fields.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) fields.push_back((*this)[i]);
  return fields;
}

std::optional<ScoreLine> split_score_line(std::string_view line) {
  const std::size_t first_equals = line.find('=');
  if (first_equals == std::string_view::npos) return std::nullopt;
  std::string_view value_part = line.substr(first_equals + 1);
  // Text from a second equals sign on is not part of the values.
  value_part = value_part.substr(0, value_part.find('='));
  return ScoreLine{FieldList(line.substr(0, first_equals)), FieldList(value_part)};
}

}  // namespace pelta
