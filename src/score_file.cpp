#include "score_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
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
  line_.clear();
  std::string_view text;
  bool ended_by_lf = false;
  const char* start = buffer_.data() + begin_;
  const auto* lf =
      begin_ < end_ ? static_cast<const char*>(std::memchr(start, '\n', end_ - begin_)) : nullptr;
  if (lf != nullptr || (eof_ && begin_ < end_)) {
    // A line that lies whole in the buffer (every line of a file read whole) is handed out where
    // it lies: a file of one long line is then held once.
    const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
    text = std::string_view(start, take);
    begin_ += take;
    ended_by_lf = lf != nullptr;
  } else {
    // line_ keeps its capacity from line to line, so a file of short lines allocates once.
    while (!ended_by_lf) {
      if (begin_ == end_) {
        if (eof_) break;
        if (error_) return std::unexpected(*error_);
        // Always a piece of the same size, after bytes read ahead too: a read that fails
        // part-way through the file fails at the same piece.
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
      const char* from = buffer_.data() + begin_;
      const auto* end = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
      const std::size_t take = end ? static_cast<std::size_t>(end - from) + 1 : end_ - begin_;
      line_.append(from, take);
      begin_ += take;
      ended_by_lf = end != nullptr;
    }
    text = line_;
  }
  if (text.empty()) return std::optional<std::string_view>();

  // Every line, accepted or not, must be text before anything else looks at it.
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  if (ended_by_lf) {
    text.remove_suffix(1);
    // Only a CR that stood right before the LF belongs to the line end.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  return std::optional<std::string_view>(text);
}

std::expected<ScoreLineReader, IoError> read_score_lines(const std::string& score_path) {
  auto file = platform::open_for_reading(score_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return ScoreLineReader(std::move(*file));
}

std::expected<std::optional<ScoreFileVersion>, IoError> read_score_file_version(
    platform::File& file, ScoreFileBytes read, std::optional<ReadingStart> started) {
  // What one reading gave: the bytes, and the error of the read that failed.
  struct Reading {
    std::vector<char> bytes;
    std::optional<IoError> error;
    bool operator==(const Reading& other) const {
      return bytes == other.bytes && error.has_value() == other.error.has_value() &&
             (!error || error->describe() == other.error->describe());
    }
  };
  // Only the first reading goes on from the bytes of one under way.
  bool going_on = started.has_value();
  char piece[kScoreReadBufferSize];
  const auto read_whole = [&](const ReadingStart& start) {
    Reading reading;
    if (std::exchange(going_on, false)) reading.bytes = std::move(read.bytes);
    // The bytes the size promises, had at once: a file is held once, not in a buffer that grew
    // by doubling.
    if (start.before.size < std::numeric_limits<std::size_t>::max() / 2)
      reading.bytes.reserve(static_cast<std::size_t>(start.before.size));
    for (;;) {
      // The run's own pieces, also after bytes read ahead: a read failing part-way through the
      // file fails at the same piece.
      std::expected<std::size_t, IoError> got = file.read(std::span<char>(piece));
      if (!got) {
        reading.error = std::move(got.error());
        return reading;
      }
      if (*got == 0) return reading;
      reading.bytes.insert(reading.bytes.end(), piece, piece + *got);
    }
  };
  auto version = read_one_version(file, started, read_whole,
                                  [](const Reading& reading) { return reading.error.has_value(); });
  if (!version) return std::unexpected(std::move(version.error()));
  auto& held_still = *version;
  if (!held_still) return std::optional<ScoreFileVersion>();
  Reading& reading = held_still->first;
  ScoreFileBytes whole{std::move(reading.bytes), !reading.error, std::move(reading.error)};
  return ScoreFileVersion{std::move(whole), held_still->second.before.modified};
}

std::expected<std::optional<ScoreLines>, IoError> read_score_lines_of_one_version(
    const std::string& score_path) {
  const platform::FileTime began = platform::clock_time();
  platform::FileLook look;
  std::expected<platform::File, IoError> file = platform::open_for_reading(score_path, &look);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!look.regular) return ScoreLines{ScoreLineReader(std::move(*file)), std::nullopt};
  std::expected<std::optional<ScoreFileVersion>, IoError> version =
      read_score_file_version(*file, ScoreFileBytes{}, ReadingStart{began, look});
  if (!version) return std::unexpected(std::move(version.error()));
  std::optional<ScoreFileVersion>& held_still = *version;
  if (!held_still) return std::optional<ScoreLines>();
  return ScoreLines{ScoreLineReader(std::move(held_still->read)), held_still->modified};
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
