#include "chart_identity.hpp"

#include <algorithm>
#include <limits>
#include <vector>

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

std::expected<std::string, IoError> try_chart_hash_of(platform::File& chart) {
  // One byte beyond the expected size lets the end of file be seen without growing the buffer;
  // the size is only a hint, since the file may change while it is read.
  std::size_t capacity = kMinimumChunk;
  if (std::optional<std::uint64_t> hint = platform::size_hint(chart);
      hint && *hint < std::numeric_limits<std::size_t>::max() / 2) {
    capacity = std::max<std::size_t>(capacity, static_cast<std::size_t>(*hint) + 1);
  }
  std::vector<char> bytes(capacity);
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    std::expected<std::size_t, IoError> got = chart.read(std::span<char>(bytes).subspan(length));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    length += *got;
  }
  return to_lower_hex(platform::sha1(std::span<const char>(bytes.data(), length)));
}

std::string chart_hash_of(platform::File& chart) {
  return chart_hash_from(try_chart_hash_of(chart));
}

std::string chart_hash_from(std::expected<std::string, IoError> hashed) {
  return unwrap(std::move(hashed));
}

std::expected<std::int64_t, SystemTimeError> seconds_since_1970(platform::FileTime time) {
  if (time.seconds >= 0) return time.seconds;
  // The distance is counted in unsigned arithmetic: the earliest representable time lies 2^63
  // seconds before 1970, one more than a signed count can hold.
  std::uint64_t seconds_before = 0 - static_cast<std::uint64_t>(time.seconds);
  std::uint32_t nanoseconds_before = 0;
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
  return to_lower_hex(platform::sha1(bytes));
}

}  // namespace pelta
