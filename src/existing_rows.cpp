#include "existing_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cctype>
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

// A stored text as a column's collation compares it with the import's texts, which have no
// upper-case letters and no spaces at their ends: folded to lower case (NOCASE folds ASCII
// letters only), or without its trailing spaces (RTRIM).
std::string_view folded(std::string_view text, Collation collation, std::string& buffer) {
  switch (collation) {
    case Collation::NoCase:
      buffer = lower_ascii(text);
      return buffer;
    case Collation::RTrim:
      return text.substr(0, text.find_last_not_of(' ') + 1);
    case Collation::Binary:
      break;
  }
  return text;
}

// The whole number a stored value equals when compared with a bound integer in a column of this
// affinity and collation: a number of any storage class in a numeric or blob column, the
// canonical text in a text column (where a bound integer is stored as text, compared as the
// collation compares texts, and a stored number never equals text).
std::optional<std::int64_t> stored_integer(sqlite3_stmt* s, int column, Affinity affinity,
                                           Collation collation) {
  const int type = sqlite3_column_type(s, column);
  if (affinity == Affinity::Text) {
    if (type != SQLITE_TEXT) return std::nullopt;
    std::string buffer;
    return canonical_integer(folded(column_text(s, column), collation, buffer));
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

namespace {

// "name" as SQL names it, whatever it holds.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// 'text' as an SQL string literal.
std::string quoted_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::optional<Collation> builtin_collation(std::string_view name) {
  const std::string lower = lower_ascii(name);
  if (lower == "binary") return Collation::Binary;
  if (lower == "nocase") return Collation::NoCase;
  if (lower == "rtrim") return Collation::RTrim;
  return std::nullopt;
}

// A column of Scores as PRAGMA table_xinfo describes it.
struct Column {
  std::string name;  // as declared
  std::string type;
  std::optional<std::string> default_text;
  int pk;
  int hidden;
};

// Whether a default, as PRAGMA table_xinfo gives its text, is one literal value: a number with
// or without a sign, a text in quotes, a blob, NULL, TRUE or FALSE, or a bare word (which SQLite
// takes for a text). Anything else is an expression (PRAGMA table_xinfo drops its parentheses),
// and so are CURRENT_TIME, CURRENT_DATE and CURRENT_TIMESTAMP.
enum class DefaultKind { Literal, Word, QuotedWord, Expression };

DefaultKind kind_of_default(std::string_view text) {
  const std::string lower = lower_ascii(text);
  if (lower == "current_time" || lower == "current_date" || lower == "current_timestamp")
    return DefaultKind::Expression;
  if (lower == "null" || lower == "true" || lower == "false") return DefaultKind::Literal;
  const auto quoted = [](std::string_view t, char quote) {
    if (t.size() < 2 || t.front() != quote || t.back() != quote) return false;
    for (std::size_t i = 1; i + 1 < t.size(); ++i)
      if (t[i] == quote && (i + 2 >= t.size() || t[++i] != quote)) return false;
    return true;
  };
  if (quoted(text, '\'')) return DefaultKind::Literal;
  if ((lower.starts_with("x'") && quoted(text.substr(1), '\''))) return DefaultKind::Literal;
  if (quoted(text, '"')) return DefaultKind::QuotedWord;
  const auto word_character = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  if (!text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) != 0 || text[0] == '_') &&
      std::ranges::all_of(text, word_character))
    return DefaultKind::Word;
  // A number: an optional sign, digits with at most one point, an optional exponent; or hex.
  std::string_view number = text;
  if (number.starts_with('+') || number.starts_with('-')) number.remove_prefix(1);
  if (number.size() > 2 && (number.starts_with("0x") || number.starts_with("0X")))
    return std::ranges::all_of(number.substr(2),
                               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })
               ? DefaultKind::Literal
               : DefaultKind::Expression;
  bool digits = false, point = false, exponent = false;
  for (std::size_t i = 0; i < number.size(); ++i) {
    const char c = number[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits && !exponent) {
      exponent = true;
      digits = false;
      if (i + 1 < number.size() && (number[i + 1] == '+' || number[i + 1] == '-')) ++i;
    } else {
      return DefaultKind::Expression;
    }
  }
  return digits ? DefaultKind::Literal : DefaultKind::Expression;
}

// The condition that a column the import does not write holds what a bare insert may leave
// there; nothing when any value may be that (a default that is an expression, whose value may
// depend on when or how it was computed).
std::optional<std::string> bare_value_condition(const Column& column) {
  const std::string name = quoted_name(column.name);
  if (!column.default_text) return name + " IS NULL";
  const std::string& text = *column.default_text;
  std::string value;
  switch (kind_of_default(text)) {
    case DefaultKind::Expression:
      return std::nullopt;
    case DefaultKind::Literal:
      value = text;
      break;
    case DefaultKind::Word:
      value = quoted_text(text);
      break;
    case DefaultKind::QuotedWord: {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '"') ++i;
        unquoted += text[i];
      }
      value = quoted_text(unquoted);
      break;
    }
  }
  // Compared byte for byte (a collation of Velune's own need not be known here), after the
  // column's affinity, as the default was stored.
  return "(" + name + " IS NULL OR " + name + " IS (" + value + ") COLLATE BINARY)";
}

// The columns of Scores's row id alias: the one column of an INTEGER PRIMARY KEY.
bool is_rowid_alias(const Column& column, const std::vector<Column>& columns) {
  if (column.pk != 1 || lower_ascii(column.type) != "integer") return false;
  return std::ranges::count_if(columns, [](const Column& c) { return c.pk > 0; }) == 1;
}

template <typename Row>
std::expected<void, SqliteError> for_each_result(ScoreDatabase& db, const std::string& sql,
                                                 Row row) {
  Statement statement;
  if (auto prepared = prepare(db, sql, statement); !prepared) return prepared;
  int code;
  while ((code = sqlite3_step(statement.handle)) == SQLITE_ROW) row(statement.handle);
  if (code != SQLITE_DONE) return std::unexpected(sqlite_error(db.handle(), code));
  return {};
}

}  // namespace

std::expected<ScoresTable, SqliteError> inspect_scores_table(ScoreDatabase& db) {
  if (auto compiled = check_insert_statement(db); !compiled)
    return std::unexpected(std::move(compiled.error()));
  static constexpr std::string_view kWritten[kWrittenColumns] = {
      "score", "crit", "near", "miss", "gauge", "gameflags", "replay", "timestamp", "chart_hash"};
  ScoresTable table;
  bool is_view = false;
  if (auto kind = for_each_result(db,
                                  "SELECT type FROM sqlite_master WHERE type IN ('table','view') "
                                  "AND name='Scores' COLLATE NOCASE",
                                  [&](sqlite3_stmt* s) { is_view = column_text(s, 0) == "view"; });
      !kind)
    return std::unexpected(std::move(kind.error()));
  std::vector<Column> columns;
  if (auto read = for_each_result(
          db, "PRAGMA table_xinfo(Scores)",
          [&](sqlite3_stmt* s) {
            Column column{std::string(column_text(s, 1)), std::string(column_text(s, 2)),
                          std::nullopt, sqlite3_column_int(s, 5), sqlite3_column_int(s, 6)};
            if (sqlite3_column_type(s, 4) != SQLITE_NULL)
              column.default_text = std::string(column_text(s, 4));
            columns.push_back(std::move(column));
          });
      !read)
    return std::unexpected(std::move(read.error()));
  std::vector<std::string> names;
  std::vector<std::string> bare;
  for (const Column& column : columns) {
    std::string name = lower_ascii(column.name);
    const auto written = std::ranges::find(kWritten, name);
    if (written != std::end(kWritten)) {
      const auto i = static_cast<std::size_t>(written - std::begin(kWritten));
      table.affinity[i] = affinity_of_declared_type(column.type);
      const char* type = nullptr;
      const char* collation = nullptr;
      if (sqlite3_table_column_metadata(db.handle(), "main", "Scores", column.name.c_str(), &type,
                                        &collation, nullptr, nullptr, nullptr) == SQLITE_OK &&
          collation != nullptr) {
        const std::optional<Collation> known = builtin_collation(collation);
        if (known) {
          table.collation[i] = *known;
        } else if (table.no_compare_reason.empty()) {
          table.no_compare_reason = "the column " + std::string(kWritten[i]) +
                                    " of Scores compares texts with the collation " +
                                    std::string(collation) + ", which this program does not know";
        }
      }
    } else if (column.hidden == 0 && !is_rowid_alias(column, columns)) {
      if (std::optional<std::string> condition = bare_value_condition(column))
        bare.push_back(std::move(*condition));
    }
    names.push_back(std::move(name));
  }
  for (int position = 1;; ++position) {
    auto found = std::ranges::find(columns, position, &Column::pk);
    if (found == columns.end()) break;
    table.primary_key.push_back(found->name);
  }
  if (!bare.empty()) {
    table.bare_condition.clear();
    for (const std::string& condition : bare)
      table.bare_condition += (table.bare_condition.empty() ? "" : " AND ") + condition;
  }
  if (is_view) {
    table.no_rowid_reason =
        "Scores is a view, whose rows have no ids of their own to delete them by";
    return table;
  }
  // A column may take the name of the row id; SQLite then reads the column by that name, and
  // the row id only by another of its three names.
  for (std::string_view name : {"rowid", "oid", "_rowid_"}) {
    if (std::ranges::find(names, name) != names.end()) continue;
    Statement probe;
    if (!prepare(db, "SELECT " + std::string(name) + " FROM Scores LIMIT 0", probe)) {
      table.no_rowid_reason = "Scores is a table without row ids";
      return table;
    }
    table.rowid_name = std::string(name);
    break;
  }
  if (!table.rowid_name) {
    table.no_rowid_reason =
        "Scores has columns named rowid, oid and _rowid_, which hide the ids of its rows";
    return table;
  }
  // What keeps SQLite from deleting any row (a foreign key that names no key of Scores) keeps the
  // repair from it before anything is written.
  {
    Statement deleting;
    if (auto compiled = prepare(db, "DELETE FROM Scores WHERE 0", deleting); !compiled) {
      table.no_rowid_reason = "SQLite cannot delete rows of Scores (" +
                              compiled.error().message.value_or("no message") + ")";
      table.rowid_name.reset();
      return table;
    }
  }
  return table;
}

std::expected<References, SqliteError> references_to_scores(ScoreDatabase& db,
                                                            const ScoresTable& table,
                                                            std::string_view rowid_name) {
  References references;
  std::vector<std::string> tables;
  std::expected<void, SqliteError> listed =
      for_each_result(db,
                      "SELECT name FROM sqlite_master WHERE type='table' AND "
                      "lower(substr(ltrim(sql),1,14))<>'create virtual' ORDER BY rowid",
                      [&](sqlite3_stmt* s) { tables.emplace_back(column_text(s, 0)); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const std::string& child : tables) {
    // id, seq, table, from, to: one row per column of each key.
    struct Key {
      int id;
      std::vector<std::pair<std::string, std::optional<std::string>>> columns;
    };
    std::vector<Key> keys;
    std::expected<void, SqliteError> read = for_each_result(
        db, "PRAGMA foreign_key_list(" + quoted_name(child) + ")", [&](sqlite3_stmt* s) {
          if (lower_ascii(column_text(s, 2)) != "scores") return;
          const int id = sqlite3_column_int(s, 0);
          if (keys.empty() || keys.back().id != id) keys.push_back(Key{id, {}});
          std::optional<std::string> to;
          if (sqlite3_column_type(s, 4) != SQLITE_NULL) to = std::string(column_text(s, 4));
          keys.back().columns.emplace_back(std::string(column_text(s, 3)), std::move(to));
        });
    if (!read) return std::unexpected(std::move(read.error()));
    for (const Key& key : keys) {
      std::string on;
      for (std::size_t i = 0; i < key.columns.size(); ++i) {
        const auto& [from, to] = key.columns[i];
        // Such a key is refused by SQLite when Scores is written (a foreign key mismatch).
        if (!to && i >= table.primary_key.size()) continue;
        const std::string parent = to ? *to : table.primary_key[i];
        if (!on.empty()) on += " AND ";
        // The parent's column on the left: its collation decides, as it does for the key.
        on += "p." + quoted_name(parent) + "=c." + quoted_name(from);
      }
      if (on.empty()) continue;
      references.queries.push_back("SELECT p." + std::string(rowid_name) + " FROM " +
                                   quoted_name(child) + " AS c JOIN Scores AS p ON " + on);
      if (std::ranges::find(references.tables, child) == references.tables.end())
        references.tables.push_back(child);
    }
  }
  return references;
}

std::expected<std::vector<std::int64_t>, SqliteError> referenced_rowids(
    ScoreDatabase& db, const References& references) {
  std::vector<std::int64_t> rowids;
  for (const std::string& query : references.queries) {
    std::expected<void, SqliteError> read = for_each_result(
        db, query, [&](sqlite3_stmt* s) { rowids.push_back(sqlite3_column_int64(s, 0)); });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  std::ranges::sort(rowids);
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  return rowids;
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
  const auto& affinity = table_.affinity;
  const auto& collation = table_.collation;
  std::string buffer;
  std::optional<std::array<unsigned char, 20>> hash =
      hash_bytes(folded(column_text(s, 0), collation[kChartHash], buffer));
  if (!hash) return std::nullopt;
  RowKey key{*hash, 0, 0, 0};
  const auto integer = [&](int column, std::size_t written) {
    return stored_integer(s, column, affinity[written], collation[written]);
  };
  std::optional<std::int64_t> score = integer(1, kScore);
  if (!score || *score < 0 || *score > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  key.score = static_cast<std::uint32_t>(*score);
  if (integer(2, kCrit) != 0 || integer(3, kNear) != 0) return std::nullopt;
  const std::optional<std::int64_t> miss = integer(4, kMiss);
  const std::optional<std::int64_t> gameflags = integer(6, kGameflags);
  if ((miss != 0 && miss != 1) || (gameflags != 0 && gameflags != 1)) return std::nullopt;
  if (miss == 1) key.flags |= RowKey::kMiss;
  if (gameflags == 1) key.flags |= RowKey::kGameflags;
  const int gauge_type = sqlite3_column_type(s, 5);
  if (gauge_type == SQLITE_NULL) {
    key.flags |= RowKey::kGaugeNull;
  } else if (affinity[kGauge] == Affinity::Text) {
    if (gauge_type != SQLITE_TEXT) return std::nullopt;
    const std::string_view text = folded(column_text(s, 5), collation[kGauge], buffer);
    std::optional<double> read = parse_double(text);
    if (!read) return std::nullopt;
    std::optional<std::string> rendered = real_as_text(*read);
    std::string rendered_buffer;
    if (!rendered || folded(*rendered, collation[kGauge], rendered_buffer) != text)
      return std::nullopt;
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
  if (sqlite3_column_type(s, 7) != SQLITE_TEXT ||
      !folded(column_text(s, 7), collation[kReplay], buffer).empty())
    return std::nullopt;
  return key;
}

std::optional<std::int64_t> RowKeys::stored_time(sqlite3_stmt* s, int column) {
  return stored_integer(s, column, table_.affinity[kTimestamp], table_.collation[kTimestamp]);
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
    ScoreDatabase& db, RowKeys& keys, const std::function<void(const StoredRow& row)>& visit) {
  const std::string rowid = keys.table().rowid_name.value_or("rowid");
  const std::string sql =
      std::string(kSelectIdentitySql.substr(0, kSelectIdentitySql.find(" FROM"))) + ",timestamp," +
      rowid + ",NOT (" + keys.table().bare_condition + ") FROM Scores ORDER BY " + rowid;
  return step_keys(db, keys, sql, [&](sqlite3_stmt* s, const RowKey& key) {
    visit(StoredRow{sqlite3_column_int64(s, 9), key, keys.stored_time(s, 8),
                    sqlite3_column_int(s, 10) != 0});
  });
}

}  // namespace pelta
