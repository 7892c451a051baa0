// Reading a score file: its lines, which of them are accepted, and how an accepted line splits
// into key fields and value fields. Fields are views of the line; nothing is copied.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "file_version.hpp"
#include "platform/platform.hpp"

namespace pelta {

inline constexpr std::size_t kScoreReadBufferSize = 8192;

// The start of a score file read ahead of the run, in the reader's own pieces of
// kScoreReadBufferSize bytes: the bytes, and what the read after them gave (the end of the file,
// an error, or nothing yet: the reading goes on from the open file).
struct ScoreFileBytes {
  std::vector<char> bytes;
  bool ended = false;
  std::optional<IoError> error;
};

// Streams the lines of one score file through a buffer of kScoreReadBufferSize bytes, one line
// in memory at a time. A line ends at LF; the LF and one CR right before it are removed, nothing
// else. Every line is checked for valid UTF-8 before it is handed out.
class ScoreLineReader {
 public:
  explicit ScoreLineReader(platform::File file);
  // The same lines from the start of a file read ahead, then what the read after it gave: the
  // end, the error, or the rest of the file, read on from rest in the same pieces.
  explicit ScoreLineReader(ScoreFileBytes read, platform::File rest = {});
  // The next line, valid until the following call; nothing at the end of the file. Errors: a
  // failed read (the OS error) or a line that is not valid UTF-8 (InvalidData, "stream did not
  // contain valid UTF-8").
  std::expected<std::optional<std::string_view>, IoError> next_line();

 private:
  platform::File file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<IoError> error_;  // what the next read gives, for a file read ahead
  std::string line_;
};

// Opens the score file for reading. Errors carry the OS error.
std::expected<ScoreLineReader, IoError> read_score_lines(const std::string& score_path);

// One version of a score file (file_version.hpp): its bytes, what the read after them gave (the
// end of the file, or the error of a file that held still), and its last modification.
struct ScoreFileVersion {
  ScoreFileBytes read;
  platform::FileTime modified;
};

// Reads the open score file whole as one version, in pieces of kScoreReadBufferSize bytes: looked
// at before and after, and read again while it changes. read holds what a reading under way has
// read, started says when and how that reading began (nothing: none is under way, and the file
// is at its start). Nothing when the file changed at every reading; the error is that of a look
// at the file or of going back to its start.
std::expected<std::optional<ScoreFileVersion>, IoError> read_score_file_version(
    platform::File& file, ScoreFileBytes read, std::optional<ReadingStart> started);

// The lines of a score file, and the last modification of the version they come from; a stream
// (a fifo) has no versions, and its lines are read as they come.
struct ScoreLines {
  ScoreLineReader reader;
  std::optional<platform::FileTime> modified;
};

// Opens the score file and reads it: a file as one version, a stream line by line. Nothing when
// the file changed at every reading. The error is that of the open, of a look at the file or of
// going back to its start.
std::expected<std::optional<ScoreLines>, IoError> read_score_lines_of_one_version(
    const std::string& score_path);

// True when the line begins with "hard,normal,normal,on,on,on" or "normal,normal,normal,on,on,on".
bool is_accepted_score_line(std::string_view line);

// The comma-separated fields of one part of a line, as views of it. Empty fields are kept; an
// empty part has one empty field.
class FieldList {
 public:
  explicit FieldList(std::string_view part);
  std::size_t size() const { return size_; }
  // The field at index; index must be below size().
  std::string_view operator[](std::size_t index) const;
  std::vector<std::string_view> to_vector() const;

 private:
  std::string_view part_;
  std::size_t size_;
};

struct ScoreLine {
  FieldList key_fields;
  FieldList value_fields;
};

// Splits an accepted line at its first equals sign; the value part ends at a second one.
// Nothing when the line has no equals sign.
std::optional<ScoreLine> split_score_line(std::string_view line);

}  // namespace pelta
