// The bytes of a score file through reading, accepting, splitting and converting. The lines
// handed out are those of the bytes (LF ends a line, one CR before it goes too); reading fails
// only on a line that is not UTF-8; a line converts into a row only when the grammar accepts it,
// and then into the row its fields say. A fatal failure (RunEnded) is an expected outcome.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "numbers.hpp"
#include "run_end.hpp"
#include "score_file.hpp"
#include "score_row.hpp"

namespace {

// One file, rewritten for every input, so that reading goes through the platform's file.
const std::string& score_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/pelta-fuzz-score-XXXXXX";
    const int fd = mkstemp(name.data());
    fuzz::check(fd >= 0, "a temporary score file can be made");
    close(fd);
    return name;
  }();
  return path;
}

void write_file(std::string_view bytes) {
  const int fd = open(score_path().c_str(), O_WRONLY | O_TRUNC);
  fuzz::check(fd >= 0, "the temporary score file opens");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    fuzz::check(n > 0, "the temporary score file is written");
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// What the line should convert into when the grammar accepts it.
void check_conversion(std::string_view line) {
  const auto split = pelta::split_score_line(line);
  const std::size_t equals = line.find('=');
  fuzz::check(split.has_value() == (equals != std::string_view::npos),
              "a line splits exactly when it has an equals sign");
  if (!split) return;
  const auto keys = fuzz::split(line.substr(0, equals), ',');
  std::string_view value_part = line.substr(equals + 1);
  value_part = value_part.substr(0, value_part.find('='));
  const auto values = fuzz::split(value_part, ',');
  fuzz::check(split->key_fields.to_vector() == keys, "the key fields are the text before '='");
  fuzz::check(split->value_fields.to_vector() == values,
              "the value fields are the text up to a second '='");

  const auto score = fuzz::reference_u32(values[0]);
  const auto misses = values.size() > 1 ? fuzz::reference_u32(values[1]) : std::nullopt;
  const bool gauge_numeral = values.size() > 3 && fuzz::decimal_grammar_accepts(values[3]);
  const bool grammar_accepts = score && misses && gauge_numeral;

  try {
    const pelta::ScoreRow row = pelta::to_score_row(*split, 1234, "hash");
    if (!score || !misses || !gauge_numeral)
      fuzz::fail("no line outside the grammar becomes a row");
    fuzz::check(row.score == *score, "the score is the first value field");
    fuzz::check(row.miss == (*misses < 2 ? 1 : 0), "miss says whether fewer than two were missed");
    fuzz::check(row.gameflags == (keys[0] == "hard" ? 1 : 0), "gameflags says hard");
    const double gauge = std::strtod(std::string(values[3]).c_str(), nullptr) / 100.0;
    fuzz::check(std::bit_cast<std::uint64_t>(row.gauge) == std::bit_cast<std::uint64_t>(gauge),
                "the gauge is the fourth value field divided by 100");
    fuzz::check(row.timestamp == 1234 && row.chart_hash == "hash" && row.replay.empty() &&
                    row.crit == 0 && row.near == 0,
                "the job's values are carried over");
  } catch (const pelta::RunEnded&) {
    // Only the length limit of decimals refuses a line that the grammar accepts.
    fuzz::check(!grammar_accepts || !pelta::parse_decimal(values[3]),
                "a line inside the grammar becomes a row");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelta::set_diagnostic_sink(fuzz::discard_diagnostic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  write_file(bytes);
  auto reader = pelta::read_score_lines(score_path());
  fuzz::check(reader.has_value(), "the score file opens");

  // The lines as the bytes hold them; a final LF ends the last line rather than starting one.
  auto expected = fuzz::split(bytes, '\n');
  if (bytes.empty() || bytes.ends_with('\n')) expected.pop_back();
  for (std::string_view raw : expected) {
    auto line = reader->next_line();
    if (!fuzz::utf8_code_points(raw)) {
      fuzz::check(!line && line.error().kind() == pelta::IoError::Kind::InvalidData,
                  "a line that is not UTF-8 fails to read as InvalidData");
      return 0;
    }
    const std::optional<std::string_view> next = line ? *line : std::nullopt;
    if (!next) fuzz::fail("a UTF-8 line reads");
    const std::string_view got = *next;
    std::string_view want = raw;
    if (want.ends_with('\r') && raw.data() + raw.size() < bytes.data() + bytes.size())
      want.remove_suffix(1);
    fuzz::check(got == want, "a line is the bytes up to LF, less one CR before it");
    const bool accepted = pelta::is_accepted_score_line(got);
    fuzz::check(accepted == (want.starts_with("hard,normal,normal,on,on,on") ||
                             want.starts_with("normal,normal,normal,on,on,on")),
                "a line is accepted by its prefix");
    if (accepted) check_conversion(got);
  }
  auto end = reader->next_line();
  fuzz::check(end.has_value() && !end->has_value(), "the lines end with the bytes");
  return 0;
}
