#include "existing_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta {
namespace {

using test::TempDir;

// SQLite's rules, in their order: INT first, then the text types, then BLOB or no type, then the
// real types; anything else is numeric.
TEST(ExistingRowsTest, ADeclaredTypeGivesTheAffinitySQLiteGivesIt) {
  const struct {
    const char* declared;
    Affinity affinity;
  } cases[] = {
      {"INTEGER", Affinity::Integer},
      {"BIGINT", Affinity::Integer},
      {"point", Affinity::Integer},
      {"CHARINT", Affinity::Integer},
      {"TEXT", Affinity::Text},
      {"varchar(8)", Affinity::Text},
      {"NCHAR(55)", Affinity::Text},
      {"CLOB", Affinity::Text},
      {"BLOB", Affinity::Blob},
      {"", Affinity::Blob},
      {"REAL", Affinity::Real},
      {"double precision", Affinity::Real},
      {"FLOAT", Affinity::Real},
      {"NUMERIC", Affinity::Numeric},
      {"DECIMAL(10,5)", Affinity::Numeric},
      {"BOOLEAN", Affinity::Numeric},
      {"DATETIME", Affinity::Numeric},
      {"STRING", Affinity::Numeric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(affinity_of_declared_type(c.declared), c.affinity);
  }
}

// A gauge column of type TEXT holds a gauge as the text SQLite renders: two gauges whose texts
// are one are the same score there, two whose texts differ are not.
TEST(ExistingRowsTest, GaugesInATextColumnAreEqualExactlyWhenTheirTextsAre) {
  TempDir dir;
  const std::string path = dir.str() + "/v.db";
  test::exec_sql(path,
                 "CREATE TABLE Scores(score INTEGER, crit INTEGER, near INTEGER, miss INTEGER, "
                 "gauge TEXT, gameflags INTEGER, replay TEXT, timestamp INTEGER, "
                 "chart_hash TEXT)");
  ScoreDatabase db = open_score_db(path).value();
  RowKeys keys(db, inspect_scores_table(db).value());
  EXPECT_EQ(keys.table().affinity[kGauge], Affinity::Text);
  EXPECT_EQ(keys.table().rowid_name, "rowid");
  const auto row = [](double gauge) {
    return ScoreRow{10, 0, 0, 1, gauge, 0, "", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"};
  };
  // Rendered with fifteen digits, 0.1 + 0.2 and 0.3 are both "0.3" in SQLite 3.40; a newer SQLite
  // may render the sum so that it reads back exactly. Either way the keys say what the texts say.
  const struct {
    double a, b;
    const char* sql_a;
    const char* sql_b;
  } pairs[] = {
      {0.1 + 0.2, 0.3, "0.1+0.2", "0.3"},
      {0.0, -0.0, "0.0", "-0.0"},
      {0.5, 0.25, "0.5", "0.25"},
      {1e300, 1e300 * (1 + 1e-15), "1e300", "1e300*(1+1e-15)"},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string(pair.sql_a) + " against " + pair.sql_b);
    const bool same_text =
        test::query_text(path, std::string("SELECT CAST(") + pair.sql_a + " AS TEXT)") ==
        test::query_text(path, std::string("SELECT CAST(") + pair.sql_b + " AS TEXT)");
    EXPECT_EQ(keys.of_row(row(pair.a)) == keys.of_row(row(pair.b)), same_text);
  }
  EXPECT_NE(keys.of_row(row(0.5)), keys.of_row(row(0.25)));
  EXPECT_EQ(keys.of_row(row(std::nan(""))), keys.of_row(row(-std::nan(""))));
}

}  // namespace
}  // namespace pelta
