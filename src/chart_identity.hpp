// A chart's identity (the SHA-1 of its bytes) and a score file's play timestamp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "errors.hpp"
#include "platform/platform.hpp"

namespace pelta {

// Reads the opened chart whole and returns its SHA-1 as 40 lower-case hex characters.
// A read error ends the run.
std::string chart_hash_of(platform::File& chart);

// The same, with the read error as a value.
std::expected<std::string, IoError> try_chart_hash_of(platform::File& chart);

// The same hash of a chart's bytes already read.
std::string chart_hash_of_bytes(std::span<const char> bytes);

// A chart's hash found ahead of the run, or the read error met on the way, which ends the run
// here, where chart_hash_of ends it.
std::string chart_hash_from(std::expected<std::string, IoError> hashed);

// Whole seconds from 1970 to a modification time, rounded toward 1970; an earlier time is an error.
std::expected<std::int64_t, SystemTimeError> seconds_since_1970(platform::FileTime time);

// The modification time of the file score_path names (links followed) in whole seconds since
// 1970. Unreadable metadata or a time before 1970 ends the run.
std::int64_t play_timestamp_of(const std::string& score_path);

// The same from the modification time already known; a time before 1970 ends the run.
std::int64_t play_timestamp_from(platform::FileTime modified);

}  // namespace pelta
