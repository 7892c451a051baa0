// The scores already in the Scores table, for imports that must not insert them again. A score
// is identified by its chart hash, score, crit, near, miss, gauge, gameflags and replay, compared
// as SQLite compares stored values: 1 and 1.0 are equal, so are -0.0 and 0.0, and a NULL gauge
// (how a NaN gauge is stored) matches a NULL one. The timestamp is left out: playing a chart
// again rewrites its score file, which gives every one of its scores a new time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>

#include "score_db.hpp"
#include "score_row.hpp"

namespace pelta {

// The identity of a row that an import can produce: every such row has crit and near 0, miss and
// gameflags 0 or 1, an empty replay text and a 40-digit lower-case hex chart hash. A stored row
// with any other values can never equal an imported one, so it needs no key.
struct RowKey {
  std::array<unsigned char, 20> chart_hash;
  std::uint32_t score;
  std::uint64_t gauge_bits;  // the double's bits, -0.0 as 0.0; 0 with kGaugeNull
  std::uint8_t flags;        // kMiss, kGameflags, kGaugeNull
  static constexpr std::uint8_t kMiss = 1, kGameflags = 2, kGaugeNull = 4;
  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  std::size_t operator()(const RowKey& key) const;
};

// The key of a row as the import makes it.
RowKey key_of(const ScoreRow& row);

// The rows present when the run started, as a multiset: each is taken at most as many times as
// it is stored.
class ExistingRows {
 public:
  void add(const RowKey& key) { ++counts_[key]; }
  // True when one more stored row equals this one; that row is then used up.
  bool take(const RowKey& key);
  std::size_t distinct() const { return counts_.size(); }

 private:
  std::unordered_map<RowKey, std::uint32_t, RowKeyHash> counts_;
};

// Reads the identity columns of every row of Scores with one SELECT, streamed into the multiset.
// Fails as the first insert would when the table or one of its columns is missing (the insert
// statement is compiled first), then as SQLite reports a failed read.
std::expected<ExistingRows, SqliteError> read_existing_rows(ScoreDatabase& db);

// Reads every row of Scores with one SELECT, in rowid order, and calls visit with the rowid and
// the key of each row that an imported row can equal (the others are passed over). Fails as
// SQLite reports a failed compile or read; a table without rowids cannot be read this way.
std::expected<void, SqliteError> for_each_stored_key(
    ScoreDatabase& db, const std::function<void(std::int64_t rowid, const RowKey& key)>& visit);

}  // namespace pelta
