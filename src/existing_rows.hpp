// The scores already in the Scores table, for imports that must not insert them again and for
// the repair of a double import. A score is identified by its chart hash, score, crit, near,
// miss, gauge, gameflags and replay, compared as SQLite compares a stored value with the value
// the import binds: after the column's affinity has been applied to the bound value (a score
// column declared TEXT holds the score as text), numbers by value (1 and 1.0 are equal, so are
// -0.0 and 0.0), texts as the column's collation compares them (BINARY, NOCASE or RTRIM), and a
// NULL gauge (how a NaN gauge is stored) matches a NULL one. The timestamp is left out of that
// identity: playing a chart again rewrites its score file, which gives every one of its scores a
// new time. The repair compares it besides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "score_db.hpp"
#include "score_row.hpp"

struct sqlite3_stmt;

namespace pelta {

// How a column converts a value stored into it: SQLite's type affinity, found from the declared
// type by SQLite's rules ("INT" anywhere: integer; "CHAR", "CLOB" or "TEXT": text; "BLOB" or no
// type: blob; "REAL", "FLOA" or "DOUB": real; anything else: numeric).
enum class Affinity { Integer, Text, Blob, Real, Numeric };
Affinity affinity_of_declared_type(std::string_view declared);

// The columns the import writes, in the order of the insert statement: where ScoresTable keeps
// each one's affinity.
inline constexpr std::size_t kScore = 0, kCrit = 1, kNear = 2, kMiss = 3, kGauge = 4,
                             kGameflags = 5, kReplay = 6, kTimestamp = 7, kChartHash = 8,
                             kWrittenColumns = 9;

// How a column compares two texts: SQLite's built-in collations. BINARY compares bytes, NOCASE
// without regard to the case of ASCII letters, RTRIM without the spaces at the ends of the texts.
enum class Collation { Binary, NoCase, RTrim };

// What the import needs to know of Velune's Scores table: the affinity and the collation of each
// column it writes; the name by which its rows' own ids can be read ("rowid", or "oid" or
// "_rowid_" when a column takes that name), or why they cannot be; and what tells a row that
// holds Velune's own data, or that another row refers to.
struct ScoresTable {
  std::array<Affinity, kWrittenColumns> affinity{};
  std::array<Collation, kWrittenColumns> collation{};
  // A written column whose collation is none of SQLite's own: why rows cannot be compared, as a
  // clause naming it; empty when they can.
  std::string no_compare_reason;
  std::optional<std::string> rowid_name;
  std::string no_rowid_reason;  // when rowid_name is empty: why, as a clause
  // An SQL condition on a row of Scores, true when every column the import does not write holds
  // what a bare insert may leave there: NULL, the column's default, or anything at all when the
  // default is an expression (CURRENT_TIMESTAMP, or one in parentheses). The rowid's alias and
  // generated columns are no such column. "1" when there are none.
  std::string bare_condition = "1";
  // The columns of its primary key, in the key's order (none: the row id alone).
  std::vector<std::string> primary_key;
};

// Reads the declared types and collations of Scores, finds a name for its row ids and the
// columns the import does not write. Fails as the first insert would when the table or one of
// its columns is missing (the insert statement is compiled first), then as SQLite reports a
// failed read.
std::expected<ScoresTable, SqliteError> inspect_scores_table(ScoreDatabase& db);

// The foreign keys of the database's tables that refer to Scores: for each, a SELECT of the row
// ids of the rows it refers to (read by rowid_name); and the tables that hold them, in the order
// of the database's schema.
struct References {
  std::vector<std::string> queries;
  std::vector<std::string> tables;
};

// Reads every table's foreign keys (PRAGMA foreign_key_list); a key that names no column of
// Scores refers to its primary key. Fails as SQLite reports a failed read.
std::expected<References, SqliteError> references_to_scores(ScoreDatabase& db,
                                                            const ScoresTable& table,
                                                            std::string_view rowid_name);

// The row ids of the rows of Scores that a row of any table refers to, in ascending order.
// Fails as SQLite reports a failed read.
std::expected<std::vector<std::int64_t>, SqliteError> referenced_rowids(
    ScoreDatabase& db, const References& references);

// The identity of a row that an import can produce: every such row has crit and near 0, miss and
// gameflags 0 or 1, an empty replay text and a 40-digit lower-case hex chart hash. A stored row
// with any other values can never equal an imported one, so it needs no key.
struct RowKey {
  std::array<unsigned char, 20> chart_hash;
  std::uint32_t score;
  std::uint64_t gauge_bits;  // the gauge as compared in its column (see RowKeys); 0 when NULL
  std::uint8_t flags;        // kMiss, kGameflags, kGaugeNull
  static constexpr std::uint8_t kMiss = 1, kGameflags = 2, kGaugeNull = 4;
  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  std::size_t operator()(const RowKey& key) const;
};

// The keys of rows as Scores compares them: of a row the import makes (as the column affinities
// will store it), and of a stored row. Keys of both kinds are equal exactly when SQLite finds the
// stored values equal to the bound ones. Uses the connection to render reals as a text column
// stores them; lives no longer than it.
class RowKeys {
 public:
  RowKeys(ScoreDatabase& db, ScoresTable table);
  RowKeys(RowKeys&&) noexcept;
  RowKeys& operator=(RowKeys&&) noexcept;
  ~RowKeys();

  const ScoresTable& table() const { return table_; }
  // The key of a row as the import makes it; nothing when no stored row can be told to equal it
  // (a chart hash that a numeric column would turn into a number).
  std::optional<RowKey> of_row(const ScoreRow& row);
  // The same without the chart: its hash bytes are zero. For a score line whose chart is unknown.
  std::optional<RowKey> of_values(const ScoreRow& row);
  // The key of the stored row at the statement's current step, whose columns 0 to 7 are
  // chart_hash, score, crit, near, miss, gauge, gameflags and replay; nothing when no imported
  // row can equal it.
  std::optional<RowKey> of_stored(sqlite3_stmt* statement);
  // The whole number a stored value in the timestamp column equals, or nothing.
  std::optional<std::int64_t> stored_time(sqlite3_stmt* statement, int column);

 private:
  std::optional<std::uint64_t> gauge_bits_of(double gauge);
  std::optional<std::string> real_as_text(double value);

  ScoreDatabase* db_;
  ScoresTable table_;
  sqlite3_stmt* as_text_ = nullptr;  // SELECT CAST(?1 AS TEXT), compiled when first needed
  std::unordered_map<std::uint64_t, std::uint64_t> text_gauges_;  // bound gauge bits -> key bits
};

// The rows present when the run started, as a multiset: each is taken at most as many times as
// it is stored.
class ExistingRows {
 public:
  explicit ExistingRows(RowKeys keys) : keys_(std::move(keys)) {}
  void add(const RowKey& key) { ++counts_[key]; }
  // True when one more stored row equals this one; that row is then used up.
  bool take(const ScoreRow& row);
  std::size_t distinct() const { return counts_.size(); }
  RowKeys& keys() { return keys_; }

 private:
  RowKeys keys_;
  std::unordered_map<RowKey, std::uint32_t, RowKeyHash> counts_;
};

// Reads the identity columns of every row of Scores with one SELECT, streamed into the multiset.
// Fails as inspect_scores_table fails, then as SQLite reports a failed read.
std::expected<ExistingRows, SqliteError> read_existing_rows(ScoreDatabase& db);

// One stored row as the repair sees it: its id, its key, its time (nothing when it is no whole
// number), and whether its other columns hold Velune's own data (see bare_condition).
struct StoredRow {
  std::int64_t rowid;
  RowKey key;
  std::optional<std::int64_t> time;
  bool velune_data;
};

// Reads every row of Scores with one SELECT, in the order of its row ids (read by the table's
// rowid_name, which must be set), and calls visit with each row that an imported row can equal
// (the others are passed over). Fails as SQLite reports a failed compile or read.
std::expected<void, SqliteError> for_each_stored_row(
    ScoreDatabase& db, RowKeys& keys, const std::function<void(const StoredRow& row)>& visit);

}  // namespace pelta
