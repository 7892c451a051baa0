#include "score_row.hpp"

#include "numbers.hpp"
#include "run_end.hpp"

namespace pelta {
namespace {

// The value field that holds the gauge; a line needs at least this many plus one value fields.
constexpr std::size_t kGaugeField = 3;

}  // namespace

ScoreRow to_score_row(const ScoreLine& line, std::int64_t timestamp, std::string_view chart_hash) {
  // The order of the steps decides which diagnostic a malformed line gets: the score comes
  // before the field count, and the gauge before the miss count.
  const std::int32_t gameflags = line.key_fields[0] == "hard" ? 1 : 0;
  const std::uint32_t score = unwrap(parse_u32(line.value_fields[0]));
  if (line.value_fields.size() <= kGaugeField) {
    fail_index_out_of_bounds(line.value_fields.size(), kGaugeField);
  }
  // One division, rounded once; multiplying by 0.01 would differ in the last bit for some values.
  const double gauge = unwrap(parse_decimal(line.value_fields[kGaugeField])) / 100.0;
  const std::uint32_t misses = unwrap(parse_u32(line.value_fields[1]));
  return ScoreRow{
      .score = score,
      .crit = 0,
      .near = 0,
      .miss = misses < 2 ? 1 : 0,
      .gauge = gauge,
      .gameflags = gameflags,
      // A view of a literal, never a null pointer: bound as text, a null pointer would store NULL.
      .replay = std::string_view(""),
      .timestamp = timestamp,
      .chart_hash = chart_hash,
  };
}

}  // namespace pelta
