// A chart's identity (the SHA-1 of its bytes) and a score file's play timestamp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "errors.hpp"
#include "file_version.hpp"
#include "platform/platform.hpp"

namespace pelta {

// A chart's bytes, read into one buffer in the pieces chart_hash_of has always read them in:
// first as many as the chart's size promises and one more (at least 64 KiB), so that the end
// shows at once, then, while the file goes on, the rest of a buffer twice as large. The reading
// may stop after any piece and go on later, by another reader of the same open file, with the
// same pieces: a read that fails part-way fails at the same piece whoever reads.
class ChartBytes {
 public:
  // How large the buffer is for the first piece of a chart of this size (nothing: not known).
  static std::size_t first_capacity(std::optional<std::uint64_t> size);
  // Starts reading a chart of this size into a buffer of first_capacity(size); the memory of
  // spare (a buffer an earlier chart left) is used when it is large enough. Nothing changes when
  // the buffer cannot be had (std::bad_alloc).
  void begin(std::optional<std::uint64_t> size, std::unique_ptr<char[]> spare = nullptr,
             std::size_t spare_size = 0);
  bool begun() const { return begun_; }
  bool ended() const { return ended_; }
  // How large the buffer is once the next piece has been read.
  std::size_t capacity_for_next_piece() const;
  // Reads the next piece (growing the buffer first when it is full); ended() after a piece that
  // met the end of the file. A failed read is the error, and nothing changes when the larger
  // buffer cannot be had (std::bad_alloc).
  std::expected<void, IoError> read_piece(platform::File& file);
  std::span<const char> bytes() const { return {data_.get(), length_}; }
  // The buffer's memory, for a next chart; this is then empty and not begun.
  std::unique_ptr<char[]> release(std::size_t& size);
  // Begins again, for another reading of a chart of this size, in the memory it has.
  void begin_again(std::optional<std::uint64_t> size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t allocated_ = 0;  // of data_, which may be more than the pieces are asked against
  std::size_t capacity_ = 0;   // what the pieces are asked against
  std::size_t length_ = 0;
  bool begun_ = false;
  bool ended_ = false;
};

// Reads the opened chart whole and returns its SHA-1 as 40 lower-case hex characters.
// A read error ends the run.
std::string chart_hash_of(platform::File& chart);

// The same, with the read error as a value.
std::expected<std::string, IoError> try_chart_hash_of(platform::File& chart);

// The same for a chart of which bytes holds what was read so far (begun here, with the chart's
// size, if not yet): it is read on from there in the same pieces.
std::expected<std::string, IoError> try_chart_hash_of(platform::File& chart, ChartBytes& bytes);

// The same hash of a chart's bytes already read.
std::string chart_hash_of_bytes(std::span<const char> bytes);

// The hash in two steps: the digest of a chart's bytes, and its text.
using ChartDigest = std::array<unsigned char, 20>;
ChartDigest chart_digest_of_bytes(std::span<const char> bytes);
std::string chart_hash_text(const ChartDigest& digest);

// A chart's hash found ahead of the run, or the read error met on the way, which ends the run
// here, where chart_hash_of ends it.
std::string chart_hash_from(std::expected<std::string, IoError> hashed);

// The digest of one version of the opened chart (file_version.hpp): read whole in the pieces of
// ChartBytes, looked at before and after, and read again while it changes. bytes holds what a
// reading under way has read, started says when and how that reading began (nothing: none is
// under way, and the chart is at its start). Nothing when the chart changed at every reading. The
// error is a failed read of a chart that held still, or of a look at it.
std::expected<std::optional<ChartDigest>, IoError> chart_digest_of_one_version(
    platform::File& chart, ChartBytes& bytes, std::optional<ReadingStart> started);

// The hash of one version of a chart, found by the run or ahead of it; nothing when the chart
// changed at every reading. The error ends the run here, wherever it was met.
std::optional<std::string> chart_hash_from(
    std::expected<std::optional<ChartDigest>, IoError> digest);

// Whole seconds from 1970 to a modification time, rounded toward 1970; an earlier time is an error.
std::expected<std::int64_t, SystemTimeError> seconds_since_1970(platform::FileTime time);

// The modification time of the file score_path names (links followed) in whole seconds since
// 1970. Unreadable metadata or a time before 1970 ends the run.
std::int64_t play_timestamp_of(const std::string& score_path);

// The same from the modification time already known; a time before 1970 ends the run.
std::int64_t play_timestamp_from(platform::FileTime modified);

}  // namespace pelta
