#include "existing_rows.hpp"

#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace pelta {
namespace {

constexpr std::string_view kSelectIdentitySql =
    "SELECT chart_hash,score,crit,near,miss,gauge,gameflags,replay FROM Scores";
// The same columns at the same places, the rowid after them.
constexpr std::string_view kSelectIdentityByRowidSql =
    "SELECT chart_hash,score,crit,near,miss,gauge,gameflags,replay,rowid FROM Scores "
    "ORDER BY rowid";

// A stored numeric value (INTEGER or REAL) as the number SQLite compares; nothing for NULL,
// text and blobs, which never equal a number.
std::optional<double> number_of(sqlite3_stmt* s, int column, bool* exact_integer = nullptr,
                                std::int64_t* integer = nullptr) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 value = sqlite3_column_int64(s, column);
      if (integer) *integer = value;
      if (exact_integer) *exact_integer = true;
      return static_cast<double>(value);
    }
    case SQLITE_FLOAT:
      if (exact_integer) *exact_integer = false;
      return sqlite3_column_double(s, column);
    default:
      return std::nullopt;
  }
}

// A stored value equal to the whole number n (0 or 1 here), as integer or as real.
bool equals_small(sqlite3_stmt* s, int column, int n) {
  std::optional<double> value = number_of(s, column);
  return value && *value == n;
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

std::uint64_t gauge_bits(double gauge) { return std::bit_cast<std::uint64_t>(gauge + 0.0); }

// The key of the stored row at the statement's current step, or nothing when no imported row can
// equal it.
std::optional<RowKey> stored_key(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  std::optional<std::array<unsigned char, 20>> hash =
      hash_bytes(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
  if (!hash) return std::nullopt;

  RowKey key{*hash, 0, 0, 0};
  // The score: a whole number from 0 to 2^32 - 1, stored as an integer or a real.
  bool exact = false;
  std::int64_t integer = 0;
  std::optional<double> score = number_of(s, 1, &exact, &integer);
  if (!score) return std::nullopt;
  if (exact) {
    if (integer < 0 || integer > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    key.score = static_cast<std::uint32_t>(integer);
  } else {
    // A stored real is never a NaN: SQLite stores a NaN as NULL.
    if (*score < 0 || *score > std::numeric_limits<std::uint32_t>::max() ||
        std::trunc(*score) != *score)
      return std::nullopt;
    key.score = static_cast<std::uint32_t>(*score);
  }
  if (!equals_small(s, 2, 0) || !equals_small(s, 3, 0)) return std::nullopt;
  if (equals_small(s, 4, 1)) {
    key.flags |= RowKey::kMiss;
  } else if (!equals_small(s, 4, 0)) {
    return std::nullopt;
  }
  if (equals_small(s, 6, 1)) {
    key.flags |= RowKey::kGameflags;
  } else if (!equals_small(s, 6, 0)) {
    return std::nullopt;
  }
  // The gauge: NULL, or a number; an integer is compared as the real it equals, and one that no
  // double holds exactly equals no imported gauge.
  if (sqlite3_column_type(s, 5) == SQLITE_NULL) {
    key.flags |= RowKey::kGaugeNull;
  } else {
    exact = false;
    std::optional<double> gauge = number_of(s, 5, &exact, &integer);
    if (!gauge) return std::nullopt;
    if (exact && (*gauge >= 0x1p63 || static_cast<std::int64_t>(*gauge) != integer))
      return std::nullopt;
    key.gauge_bits = gauge_bits(*gauge);
  }
  if (sqlite3_column_type(s, 7) != SQLITE_TEXT || sqlite3_column_bytes(s, 7) != 0)
    return std::nullopt;
  return key;
}

// Steps through the rows of one SELECT whose first eight columns are the identity columns,
// calling visit with each row that has a key.
template <typename Visit>
std::expected<void, SqliteError> step_keys(ScoreDatabase& db, std::string_view sql, Visit visit) {
  sqlite3* handle = db.handle();
  sqlite3_stmt* statement = nullptr;
  int code =
      sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  while ((code = sqlite3_step(statement)) == SQLITE_ROW)
    if (std::optional<RowKey> key = stored_key(statement)) visit(statement, *key);
  SqliteError error = sqlite_error(handle, code);
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) return std::unexpected(std::move(error));
  return {};
}

}  // namespace

std::size_t RowKeyHash::operator()(const RowKey& key) const {
  // The chart hash is a digest already: its first bytes are as good as any hash of them.
  std::uint64_t h;
  std::memcpy(&h, key.chart_hash.data(), sizeof h);
  h ^= (static_cast<std::uint64_t>(key.score) << 3 | key.flags) * 0x9E3779B97F4A7C15ull;
  h ^= key.gauge_bits * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

RowKey key_of(const ScoreRow& row) {
  // The import's hashes are always 40 lower-case hex digits.
  RowKey key{hash_bytes(row.chart_hash).value_or(std::array<unsigned char, 20>{}), row.score, 0, 0};
  if (row.miss == 1) key.flags |= RowKey::kMiss;
  if (row.gameflags == 1) key.flags |= RowKey::kGameflags;
  // A NaN is stored as NULL.
  if (std::isnan(row.gauge)) {
    key.flags |= RowKey::kGaugeNull;
  } else {
    key.gauge_bits = gauge_bits(row.gauge);
  }
  return key;
}

bool ExistingRows::take(const RowKey& key) {
  auto found = counts_.find(key);
  if (found == counts_.end()) return false;
  if (--found->second == 0) counts_.erase(found);
  return true;
}

std::expected<ExistingRows, SqliteError> read_existing_rows(ScoreDatabase& db) {
  if (auto compiled = check_insert_statement(db); !compiled)
    return std::unexpected(std::move(compiled.error()));
  ExistingRows rows;
  std::expected<void, SqliteError> read =
      step_keys(db, kSelectIdentitySql, [&](sqlite3_stmt*, const RowKey& key) { rows.add(key); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

std::expected<void, SqliteError> for_each_stored_key(
    ScoreDatabase& db, const std::function<void(std::int64_t rowid, const RowKey& key)>& visit) {
  return step_keys(db, kSelectIdentityByRowidSql, [&](sqlite3_stmt* s, const RowKey& key) {
    visit(sqlite3_column_int64(s, 8), key);
  });
}

}  // namespace pelta
