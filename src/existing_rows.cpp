#include "existing_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace pelta {
namespace {

constexpr std::string_view kSelectIdentitySql =
    "SELECT chart_hash,score,crit,near,miss,gauge,gameflags,replay FROM Scores";

// Column names compare without regard to ASCII case in SQLite.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view upper, std::string_view part) {
  return upper.find(part) != std::string_view::npos;
}

std::expected<void, SqliteError> prepare(ScoreDatabase& db, std::string_view sql,
                                         Statement& statement) {
  const int code = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                      &statement.handle, nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db.handle(), code));
  return {};
}

std::string_view column_text(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

std::optional<std::array<unsigned char, 20>> hash_bytes(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  std::array<unsigned char, 20> bytes{};
  for (std::size_t i = 0; i < 40; ++i) {
    const char c = hex[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;  // upper case and anything else differ from the import's hashes
    }
    bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] << 4 | digit);
  }
  return bytes;
}

// A hex text that a numeric column would store as a number: digits only, or digits, one "e" and
// digits (an exponent); no other hex text is a numeric literal.
bool looks_numeric(std::string_view hex) {
  const std::size_t e = hex.find('e');
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (e == std::string_view::npos) return digits(hex);
  return digits(hex.substr(0, e)) && digits(hex.substr(e + 1));
}

bool is_numeric(Affinity affinity) {
  return affinity == Affinity::Integer || affinity == Affinity::Real ||
         affinity == Affinity::Numeric;
}

// The text a column of text affinity holds for a whole number: its decimal digits, a minus sign
// before a negative one, no leading zero. Any other text equals no number.
std::optional<std::int64_t> canonical_integer(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || text == "-0")
    return std::nullopt;
  return value;
}

// The whole number a stored value equals when compared with a bound integer in a column of this
// affinity: a number of any storage class in a numeric or blob column, the canonical text in a
// text column (where a bound integer is stored as text, and a stored number never equals text).
std::optional<std::int64_t> stored_integer(sqlite3_stmt* s, int column, Affinity affinity) {
  const int type = sqlite3_column_type(s, column);
  if (affinity == Affinity::Text) {
    if (type != SQLITE_TEXT) return std::nullopt;
    return canonical_integer(column_text(s, column));
  }
  if (type == SQLITE_INTEGER) return sqlite3_column_int64(s, column);
  if (type != SQLITE_FLOAT) return std::nullopt;
  // A stored real is never a NaN: SQLite stores a NaN as NULL.
  const double value = sqlite3_column_double(s, column);
  if (std::trunc(value) != value || value < -0x1p63 || value >= 0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::uint64_t numeric_bits(double value) { return std::bit_cast<std::uint64_t>(value + 0.0); }

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

Affinity affinity_of_declared_type(std::string_view declared) {
  std::string upper(declared);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (contains(upper, "INT")) return Affinity::Integer;
  if (contains(upper, "CHAR") || contains(upper, "CLOB") || contains(upper, "TEXT"))
    return Affinity::Text;
  if (contains(upper, "BLOB") || upper.empty()) return Affinity::Blob;
  if (contains(upper, "REAL") || contains(upper, "FLOA") || contains(upper, "DOUB"))
    return Affinity::Real;
  return Affinity::Numeric;
}

std::expected<ScoresTable, SqliteError> inspect_scores_table(ScoreDatabase& db) {
  if (auto compiled = check_insert_statement(db); !compiled)
    return std::unexpected(std::move(compiled.error()));
  static constexpr std::string_view kWritten[kWrittenColumns] = {
      "score", "crit", "near", "miss", "gauge", "gameflags", "replay", "timestamp", "chart_hash"};
  ScoresTable table;
  std::vector<std::string> names;
  {
    Statement columns;
    if (auto prepared = prepare(db, "PRAGMA table_xinfo(Scores)", columns); !prepared)
      return std::unexpected(std::move(prepared.error()));
    int code;
    while ((code = sqlite3_step(columns.handle)) == SQLITE_ROW) {
      std::string name = lower_ascii(column_text(columns.handle, 1));
      const Affinity affinity = affinity_of_declared_type(column_text(columns.handle, 2));
      for (std::size_t i = 0; i < kWrittenColumns; ++i)
        if (name == kWritten[i]) table.affinity[i] = affinity;
      names.push_back(std::move(name));
    }
    if (code != SQLITE_DONE) return std::unexpected(sqlite_error(db.handle(), code));
  }
  // A column may take the name of the row id; SQLite then reads the column by that name, and
  // the row id only by another of its three names.
  for (std::string_view name : {"rowid", "oid", "_rowid_"}) {
    if (std::ranges::find(names, name) != names.end()) continue;
    Statement probe;
    if (prepare(db, "SELECT " + std::string(name) + " FROM Scores LIMIT 0", probe)) {
      table.rowid_name = std::string(name);
    } else {
      table.no_rowid_reason = "Scores is a table without row ids";
    }
    return table;
  }
  table.no_rowid_reason =
      "Scores has columns named rowid, oid and _rowid_, which hide the ids of its rows";
  return table;
}

std::size_t RowKeyHash::operator()(const RowKey& key) const {
  // The chart hash is a digest already: its first bytes are as good as any hash of them.
  std::uint64_t h;
  std::memcpy(&h, key.chart_hash.data(), sizeof h);
  h ^= (static_cast<std::uint64_t>(key.score) << 3 | key.flags) * 0x9E3779B97F4A7C15ull;
  h ^= key.gauge_bits * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

RowKeys::RowKeys(ScoreDatabase& db, ScoresTable table) : db_(&db), table_(std::move(table)) {}

RowKeys::RowKeys(RowKeys&& other) noexcept
    : db_(other.db_),
      table_(std::move(other.table_)),
      as_text_(std::exchange(other.as_text_, nullptr)),
      text_gauges_(std::move(other.text_gauges_)) {}

RowKeys& RowKeys::operator=(RowKeys&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(as_text_);
    db_ = other.db_;
    table_ = std::move(other.table_);
    as_text_ = std::exchange(other.as_text_, nullptr);
    text_gauges_ = std::move(other.text_gauges_);
  }
  return *this;
}

RowKeys::~RowKeys() { sqlite3_finalize(as_text_); }

// A real bound into a text column is stored as the text SQLite renders it in, the same text that
// CAST(x AS TEXT) gives: asked of SQLite itself, so that its rules hold whatever its version.
std::optional<std::string> RowKeys::real_as_text(double value) {
  if (as_text_ == nullptr) {
    constexpr std::string_view kSql = "SELECT CAST(?1 AS TEXT)";
    if (sqlite3_prepare_v2(db_->handle(), kSql.data(), static_cast<int>(kSql.size()), &as_text_,
                           nullptr) != SQLITE_OK)
      return std::nullopt;
  }
  std::optional<std::string> text;
  if (sqlite3_bind_double(as_text_, 1, value) == SQLITE_OK &&
      sqlite3_step(as_text_) == SQLITE_ROW && sqlite3_column_type(as_text_, 0) == SQLITE_TEXT)
    text = std::string(column_text(as_text_, 0));
  sqlite3_reset(as_text_);
  return text;
}

// In a text column a gauge is its text, and two gauges are equal when their texts are: the key is
// the real that text reads back as, kept only when that real renders as the same text again, so
// that equal keys always mean equal texts. In any other column it is the number itself.
std::optional<std::uint64_t> RowKeys::gauge_bits_of(double gauge) {
  if (table_.affinity[kGauge] != Affinity::Text) return numeric_bits(gauge);
  const std::uint64_t bound = std::bit_cast<std::uint64_t>(gauge);
  if (auto known = text_gauges_.find(bound); known != text_gauges_.end()) return known->second;
  std::optional<std::string> text = real_as_text(gauge);
  if (!text) return std::nullopt;
  std::optional<double> read = parse_double(*text);
  if (!read || real_as_text(*read) != text) return std::nullopt;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(*read);
  text_gauges_.emplace(bound, bits);
  return bits;
}

std::optional<RowKey> RowKeys::of_row(const ScoreRow& row) {
  std::optional<std::array<unsigned char, 20>> hash = hash_bytes(row.chart_hash);
  if (!hash || (is_numeric(table_.affinity[kChartHash]) && looks_numeric(row.chart_hash)))
    return std::nullopt;
  std::optional<RowKey> key = of_values(row);
  if (key) key->chart_hash = *hash;
  return key;
}

std::optional<RowKey> RowKeys::of_values(const ScoreRow& row) {
  RowKey key{{}, row.score, 0, 0};
  if (row.miss == 1) key.flags |= RowKey::kMiss;
  if (row.gameflags == 1) key.flags |= RowKey::kGameflags;
  // A NaN is stored as NULL.
  if (std::isnan(row.gauge)) {
    key.flags |= RowKey::kGaugeNull;
    return key;
  }
  std::optional<std::uint64_t> bits = gauge_bits_of(row.gauge);
  if (!bits) return std::nullopt;
  key.gauge_bits = *bits;
  return key;
}

std::optional<RowKey> RowKeys::of_stored(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return std::nullopt;
  std::optional<std::array<unsigned char, 20>> hash = hash_bytes(column_text(s, 0));
  if (!hash) return std::nullopt;
  const auto& affinity = table_.affinity;
  RowKey key{*hash, 0, 0, 0};
  std::optional<std::int64_t> score = stored_integer(s, 1, affinity[kScore]);
  if (!score || *score < 0 || *score > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  key.score = static_cast<std::uint32_t>(*score);
  if (stored_integer(s, 2, affinity[kCrit]) != 0 || stored_integer(s, 3, affinity[kNear]) != 0)
    return std::nullopt;
  const std::optional<std::int64_t> miss = stored_integer(s, 4, affinity[kMiss]);
  const std::optional<std::int64_t> gameflags = stored_integer(s, 6, affinity[kGameflags]);
  if ((miss != 0 && miss != 1) || (gameflags != 0 && gameflags != 1)) return std::nullopt;
  if (miss == 1) key.flags |= RowKey::kMiss;
  if (gameflags == 1) key.flags |= RowKey::kGameflags;
  const int gauge_type = sqlite3_column_type(s, 5);
  if (gauge_type == SQLITE_NULL) {
    key.flags |= RowKey::kGaugeNull;
  } else if (affinity[kGauge] == Affinity::Text) {
    if (gauge_type != SQLITE_TEXT) return std::nullopt;
    const std::string_view text = column_text(s, 5);
    std::optional<double> read = parse_double(text);
    if (!read || real_as_text(*read) != text) return std::nullopt;
    key.gauge_bits = std::bit_cast<std::uint64_t>(*read);
  } else if (gauge_type == SQLITE_INTEGER) {
    // An integer is compared as the real it equals; one that no double holds exactly equals no
    // imported gauge.
    const sqlite3_int64 integer = sqlite3_column_int64(s, 5);
    const auto real = static_cast<double>(integer);
    if (real >= 0x1p63 || static_cast<std::int64_t>(real) != integer) return std::nullopt;
    key.gauge_bits = numeric_bits(real);
  } else if (gauge_type == SQLITE_FLOAT) {
    key.gauge_bits = numeric_bits(sqlite3_column_double(s, 5));
  } else {
    return std::nullopt;
  }
  if (sqlite3_column_type(s, 7) != SQLITE_TEXT || sqlite3_column_bytes(s, 7) != 0)
    return std::nullopt;
  return key;
}

std::optional<std::int64_t> RowKeys::stored_time(sqlite3_stmt* s, int column) {
  return stored_integer(s, column, table_.affinity[kTimestamp]);
}

bool ExistingRows::take(const ScoreRow& row) {
  std::optional<RowKey> key = keys_.of_row(row);
  if (!key) return false;
  auto found = counts_.find(*key);
  if (found == counts_.end()) return false;
  if (--found->second == 0) counts_.erase(found);
  return true;
}

namespace {

// Steps through the rows of one SELECT whose first eight columns are the identity columns,
// calling visit with each row that has a key.
template <typename Visit>
std::expected<void, SqliteError> step_keys(ScoreDatabase& db, RowKeys& keys, std::string_view sql,
                                           Visit visit) {
  Statement statement;
  if (auto prepared = prepare(db, sql, statement); !prepared) return prepared;
  int code;
  while ((code = sqlite3_step(statement.handle)) == SQLITE_ROW)
    if (std::optional<RowKey> key = keys.of_stored(statement.handle)) visit(statement.handle, *key);
  if (code != SQLITE_DONE) return std::unexpected(sqlite_error(db.handle(), code));
  return {};
}

}  // namespace

std::expected<ExistingRows, SqliteError> read_existing_rows(ScoreDatabase& db) {
  std::expected<ScoresTable, SqliteError> table = inspect_scores_table(db);
  if (!table) return std::unexpected(std::move(table.error()));
  ExistingRows rows{RowKeys(db, std::move(*table))};
  std::expected<void, SqliteError> read =
      step_keys(db, rows.keys(), kSelectIdentitySql,
                [&](sqlite3_stmt*, const RowKey& key) { rows.add(key); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

std::expected<void, SqliteError> for_each_stored_row(
    ScoreDatabase& db, RowKeys& keys, std::string_view rowid_name,
    const std::function<void(std::int64_t rowid, const RowKey& key,
                             std::optional<std::int64_t> time)>& visit) {
  const std::string rowid(rowid_name);
  const std::string sql =
      std::string(kSelectIdentitySql.substr(0, kSelectIdentitySql.find(" FROM"))) + ",timestamp," +
      rowid + " FROM Scores ORDER BY " + rowid;
  return step_keys(db, keys, sql, [&](sqlite3_stmt* s, const RowKey& key) {
    visit(sqlite3_column_int64(s, 9), key, keys.stored_time(s, 8));
  });
}

}  // namespace pelta
