// Velune score databases for tests: made with a Scores table of our own, read back row by row.
#pragma once

#include <string>
#include <vector>

namespace pelta::test {

// The nine columns the importer fills, plus two it leaves empty.
inline constexpr const char* kScoresSchema =
    "CREATE TABLE Scores(id INTEGER PRIMARY KEY, score INTEGER, crit INTEGER, near INTEGER, "
    "miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER, "
    "chart_hash TEXT, comment TEXT)";

// Runs sql on the database at path (creating it), failing the test on an error.
void exec_sql(const std::string& path, const std::string& sql);

// Makes a database with the Scores table above.
void make_velune_db(const std::string& path);

// Every row of Scores in insertion order, as "score|crit|near|miss|gauge|gameflags|replay|
// timestamp|chart_hash", each value written as SQLite's quote() writes it (so NULL, text and
// numbers are told apart).
std::vector<std::string> score_rows(const std::string& path);

// The first column of the first row of a query, as text.
std::string query_text(const std::string& path, const std::string& sql);

}  // namespace pelta::test
