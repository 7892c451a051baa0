// One row of the Velune Scores table, and its conversion from an accepted score line.
#pragma once

#include <cstdint>
#include <string_view>

#include "score_file.hpp"

namespace pelta {

// The nine values in the order of the insert statement's columns.
struct ScoreRow {
  std::uint32_t score;
  std::int32_t crit;
  std::int32_t near;
  std::int32_t miss;
  double gauge;
  std::int32_t gameflags;
  std::string_view replay;
  std::int64_t timestamp;
  std::string_view chart_hash;  // refers to the job's hash text
};

// Converts one accepted line. A malformed line ends the run; the order of the checks decides
// which diagnostic it gets: score, then the field count, then gauge, then miss.
ScoreRow to_score_row(const ScoreLine& line, std::int64_t timestamp, std::string_view chart_hash);

}  // namespace pelta
