/*
 * Reads a chart's bytes into a growing buffer, hashes them with SHA-1 and writes the digest as
 * lower-case hex; it also turns a file's modification time into whole seconds since 1970.
 * ChartBytes must be begun before pieces are read, and its bytes are hashed once a read has
 * reported the end. A reading under way can be handed in and carried on instead of starting over.
 * Failures travel as values through the inner functions, and the outermost ones pass them to
 * unwrap.
 */
#include "chart_identity.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "run_end.hpp"

namespace pelta {
namespace {

constexpr std::size_t kMinimumChunk = std::size_t{64} * 1024;

std::string to_lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace

// The extra byte leaves room for the read that finds the end: a chart of 100000 bytes gets 100001,
// so the final read, which returns 0, needs no doubling. Charts below 64 KiB get the minimum.
std::size_t ChartBytes::first_capacity(std::optional<std::uint64_t> size) {
  // The size is only a hint, since the file may change while it is read.
  std::size_t capacity = kMinimumChunk;
  // The limit keeps the cast and the + 1 from overflowing where std::size_t is narrower than the
  // hint; a larger hint is ignored and the buffer grows as it is read.
  if (size && *size < std::numeric_limits<std::size_t>::max() / 2)
    capacity = std::max<std::size_t>(capacity, static_cast<std::size_t>(*size) + 1);
  return capacity;
}

void ChartBytes::begin(std::optional<std::uint64_t> size, std::unique_ptr<char[]> spare,
                       std::size_t spare_size) {
  const std::size_t capacity = first_capacity(size);
  if (!spare || spare_size < capacity) {
    // Not zeroed: every byte that counts is read into it first.
    spare = std::make_unique_for_overwrite<char[]>(capacity);
    spare_size = capacity;
  }
  data_ = std::move(spare);
  // allocated_ is what the buffer really holds, capacity_ the part in use. A large spare thus
  // serves a small chart with the usual capacity, and growing later within the spare needs no new
  // allocation.
  allocated_ = spare_size;
  capacity_ = capacity;
  length_ = 0;
  begun_ = true;
  ended_ = false;
}

// A full buffer doubles, for example from 65536 to 131072, so after begin the next read has at
// least one byte of room.
std::size_t ChartBytes::capacity_for_next_piece() const {
  return length_ == capacity_ ? capacity_ * 2 : capacity_;
}

std::expected<void, IoError> ChartBytes::read_piece(platform::File& file) {
  const std::size_t capacity = capacity_for_next_piece();
  if (capacity > allocated_) {
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(capacity);
    // Only the bytes read so far are copied; the rest of the old buffer was never filled.
    std::copy_n(data_.get(), length_, grown.get());
    data_ = std::move(grown);
    allocated_ = capacity;
  }
  capacity_ = capacity;
  std::expected<std::size_t, IoError> got =
      file.read(std::span<char>(data_.get() + length_, capacity_ - length_));
  if (!got) return std::unexpected(std::move(got.error()));
  // Zero means the end of the file only because the span passed to read is not empty. After a
  // failed read, the length and the end mark stay as they were.
  if (*got == 0) ended_ = true;
  length_ += *got;
  return {};
}

// Hands the buffer over with its full allocated size, not the length read, and leaves the object
// as not begun.
std::unique_ptr<char[]> ChartBytes::release(std::size_t& size) {
  size = std::exchange(allocated_, 0);
  capacity_ = length_ = 0;
  begun_ = ended_ = false;
  return std::move(data_);
}

void ChartBytes::begin_again(std::optional<std::uint64_t> size) {
  std::size_t spare_size = 0;
  std::unique_ptr<char[]> spare = release(spare_size);
  begin(size, std::move(spare), spare_size);
}

// Has three outcomes: a digest, an empty optional when read_one_version returns no reading, and an
// error when the reading it returns had failed.
std::expected<std::optional<ChartDigest>, IoError> chart_digest_of_one_version(
    platform::File& chart, ChartBytes& bytes, std::optional<ReadingStart> started) {
  // What one reading gave: the digest of the bytes, or the read that failed.
  struct Reading {
    std::optional<ChartDigest> digest;
    std::optional<IoError> error;
    // Errors are compared by their text, so two readings that failed in the same way are equal.
    bool operator==(const Reading& other) const {
      return digest == other.digest && error.has_value() == other.error.has_value() &&
             (!error || error->describe() == other.error->describe());
    }
  };
  // Only the first reading goes on from the bytes of one under way.
  bool going_on = started.has_value() && bytes.begun();
  const auto read_whole = [&](const ReadingStart& start) {
    // The exchange clears the flag on the first call, so a repeated reading starts from an empty
    // buffer instead of adding to the old bytes.
    if (!std::exchange(going_on, false))
      bytes.begin_again(start.before.regular ? std::optional(start.before.size) : std::nullopt);
    Reading reading;
    while (!bytes.ended()) {
      std::expected<void, IoError> read = bytes.read_piece(chart);
      // The failure becomes the result of this reading rather than leaving the function at once,
      // so that read_one_version can judge it like any other.
      if (!read) {
        reading.error = std::move(read.error());
        return reading;
      }
    }
    reading.digest = chart_digest_of_bytes(bytes.bytes());
    return reading;
  };
  auto version = read_one_version(chart, started, read_whole,
                                  [](const Reading& reading) { return reading.error.has_value(); });
  if (!version) return std::unexpected(std::move(version.error()));
  auto& held_still = *version;
  if (!held_still) return std::optional<ChartDigest>();
  Reading& reading = held_still->first;
  if (reading.error) return std::unexpected(std::move(*reading.error));
  return reading.digest;
}

// Carries on with bytes that are already begun, and reads to the end once.
std::expected<std::string, IoError> try_chart_hash_of(platform::File& chart, ChartBytes& bytes) {
  if (!bytes.begun()) bytes.begin(platform::size_hint(chart));
  while (!bytes.ended()) {
    std::expected<void, IoError> read = bytes.read_piece(chart);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return chart_hash_of_bytes(bytes.bytes());
}

std::expected<std::string, IoError> try_chart_hash_of(platform::File& chart) {
  ChartBytes bytes;
  return try_chart_hash_of(chart, bytes);
}

std::string chart_hash_of(platform::File& chart) {
  return chart_hash_from(try_chart_hash_of(chart));
}

std::string chart_hash_from(std::expected<std::string, IoError> hashed) {
  return unwrap(std::move(hashed));
}

// An empty digest gives an empty result; only an error goes to unwrap.
std::optional<std::string> chart_hash_from(
    std::expected<std::optional<ChartDigest>, IoError> digest) {
  const std::optional<ChartDigest> one = unwrap(std::move(digest));
  if (!one) return std::nullopt;
  return chart_hash_text(*one);
}

// From 1970 on, the fraction is dropped. Earlier times give an error that holds their distance
// before 1970.
std::expected<std::int64_t, SystemTimeError> seconds_since_1970(platform::FileTime time) {
  if (time.seconds >= 0) return time.seconds;
  // The distance is counted in unsigned arithmetic: the earliest representable time lies 2^63
  // seconds before 1970, one more than a signed count can hold.
  std::uint64_t seconds_before = 0 - static_cast<std::uint64_t>(time.seconds);
  std::uint32_t nanoseconds_before = 0;
  // The nanoseconds count forward from the seconds: 1.75 seconds before 1970 is stored as -2 and
  // 250000000, and becomes 1 and 750000000. seconds_before is at least 1 here, so the subtraction
  // cannot wrap.
  if (time.nanoseconds != 0) {
    seconds_before -= 1;
    nanoseconds_before = 1'000'000'000u - time.nanoseconds;
  }
  return std::unexpected(SystemTimeError{seconds_before, nanoseconds_before});
}

std::int64_t play_timestamp_of(const std::string& score_path) {
  return play_timestamp_from(unwrap(platform::modification_time(score_path)));
}

std::int64_t play_timestamp_from(platform::FileTime modified) {
  return unwrap(seconds_since_1970(modified));
}

std::string chart_hash_of_bytes(std::span<const char> bytes) {
  return chart_hash_text(chart_digest_of_bytes(bytes));
}

ChartDigest chart_digest_of_bytes(std::span<const char> bytes) { return platform::sha1(bytes); }

std::string chart_hash_text(const ChartDigest& digest) { return to_lower_hex(digest); }

}  // namespace pelta
