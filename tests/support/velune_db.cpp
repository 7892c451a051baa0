/*
 * Creates, changes and queries SQLite files for tests. Every call opens its own connection and
 * closes it before returning or throwing, so no lock or handle outlives it. SQL errors become
 * exceptions that carry the statement and SQLite's message.
 */
#include "velune_db.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace pelta::test {
namespace {

sqlite3* open_db(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still leave a handle, which must be closed; closing null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // Waits up to 10 seconds for another connection's lock before giving up.
  sqlite3_busy_timeout(db, 10000);
  return db;
}

std::vector<std::string> query_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = open_db(path);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + message);
  }
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  // The message belongs to the connection, so it is copied before finalize and close.
  std::string message = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
  return rows;
}

}  // namespace

void exec_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = open_db(path);
  char* error = nullptr;
  // Runs all statements in sql, stopping at the first that fails.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
}

void make_velune_db(const std::string& path) { exec_sql(path, kScoresSchema); }

std::vector<std::string> score_rows(const std::string& path) {
  // quote() also keeps a row with NULLs readable, since || with a NULL would make the whole result
  // NULL. A row with only score 7 and chart_hash 'kept' reads
  // "7|NULL|NULL|NULL|NULL|NULL|NULL|NULL|'kept'".
  return query_rows(
      path,
      "SELECT quote(score)||'|'||quote(crit)||'|'||quote(near)||'|'||quote(miss)||'|'||"
      "quote(gauge)||'|'||quote(gameflags)||'|'||quote(replay)||'|'||"
      "quote(timestamp)||'|'||quote(chart_hash) FROM Scores ORDER BY rowid");
}

std::string query_text(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows = query_rows(path, sql);
  // No row and a NULL value both give an empty string.
  return rows.empty() ? std::string() : rows.front();
}

}  // namespace pelta::test
