// The Velune score database: open, insert one row at a time (each its own transaction), close.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "score_row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pelta {

// A prepared statement, finalized on every way out.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();
};

// A failure SQLite reported: its result code (extended) and its message, if it had one.
struct SqliteError {
  int code;
  std::optional<std::string> message;
  int primary_code() const { return code & 0xff; }
  // "SQLITE_BUSY (code 5): database is locked"; "(no message)" stands for a missing message.
  std::string describe() const;
  // "SqliteError: " and the description.
  std::string diagnostic() const;
  // What to do about a locked database, a file that is not Velune's score database, a full disk
  // or a write-protected file; empty for any other failure.
  std::string_view hint() const;
};

// The failure with this result code and SQLite's message for the connection (none without one).
SqliteError sqlite_error(sqlite3* db, int code);

// The name shown for a primary result code; SQLITE_ERROR stands for every code without a name.
std::string_view sqlite_code_name(int primary_code);

// The 16 bytes every SQLite database file begins with.
inline constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// The first count bytes of the file at path: fewer where it is shorter or a read fails, none
// where it cannot be opened.
std::string first_bytes_of(const std::string& path, std::size_t count);

inline constexpr std::string_view kInsertScoreSql =
    "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
static_assert(kInsertScoreSql.size() == 110);

inline constexpr std::string_view kCloseFailureText = "Error while closing SQLite connection: ";

// The open connection. Destroying an open one closes it; a failed close at that point (the run
// is already ending) is written to standard error once.
class ScoreDatabase {
 public:
  explicit ScoreDatabase(sqlite3* handle) : handle_(handle) {}
  ScoreDatabase(ScoreDatabase&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  ScoreDatabase& operator=(ScoreDatabase&&) = delete;
  ScoreDatabase(const ScoreDatabase&) = delete;
  ~ScoreDatabase();
  sqlite3* handle() const { return handle_; }

 private:
  friend std::expected<void, SqliteError> close_score_db(ScoreDatabase& db);
  sqlite3* handle_;
};

// How the file is opened: created when missing (the interactive run), only when it exists (a
// database named on the command line), or for reading only (a dry run: nothing is created, locked
// for writing or changed, and no file is left beside the database that was not there).
enum class OpenMode { CreateIfMissing, ExistingOnly, ReadOnly };

// Makes SQLite read a name as a URI only where an open asks for it (SQLITE_OPEN_URI: the
// database's own open), so that a backup named "file:keep.db?x=1" is the file of that name. Must
// run before anything else calls SQLite; false when SQLite refused (it had started already).
bool read_uri_names_only_where_asked();

// Opens the database file; busy timeout 5000 ms, extended result codes, foreign keys enforced.
// Nothing is read from the file yet. For reading only, a database in WAL mode that no connection
// has open (its -wal file is not there) is opened as a connection that can write but runs nothing
// that writes (query_only), so that closing it removes the -wal and -shm files it made, as the
// last connection to a database does; when this process cannot write the file or make files
// beside it, it is read as it stands on the disk (immutable), so that nothing is made beside it
// at all. Any other database is opened read-only.
std::expected<ScoreDatabase, SqliteError> open_score_db(const std::string& path,
                                                        OpenMode mode = OpenMode::CreateIfMissing);

// The longest full path of a database file that SQLite opens: its limit for a path, less the
// "-journal" it adds for the journal's name.
std::size_t max_database_path_size();

// The file sqlite3_open_v2 opens for path with the flags of open_score_db: a name in SQLite's URI
// form ("file:velune.db?mode=ro") is read as SQLite reads it, and the file is named as SQLite
// names it (made absolute, a link followed on POSIX; the verbatim form on Windows), the name its
// -journal, -wal and -shm files are named after. Found without opening, creating or locking
// anything, with the flags of a run that creates the database (so that "mode=rw" and "mode=rwc"
// are read as they will be opened); empty when path names no file (an in-memory or temporary
// database). A URI that names a file-system layer of its own ("vfs=...") is refused unopened, as
// that layer would open the file itself (and a fifo would hang it).
std::expected<std::string, SqliteError> database_file_for(const std::string& path);

// Runs one statement that returns no rows (BEGIN, COMMIT, ROLLBACK), waiting for locks as an
// insert does.
std::expected<void, SqliteError> execute(ScoreDatabase& db, std::string_view sql);

// True while the connection is inside an explicit transaction.
bool in_transaction(const ScoreDatabase& db);

// The number of rows in Scores, as this connection sees it now.
std::expected<std::int64_t, SqliteError> count_score_rows(ScoreDatabase& db);

// The path of the connection's database file as SQLite resolved it; empty for a database with no
// file.
std::string database_file(const ScoreDatabase& db);

// Compiles the insert statement and releases it without running it: fails as the first insert
// would when the file is not a database, has no Scores table or Scores lacks a column.
std::expected<void, SqliteError> check_insert_statement(ScoreDatabase& db);

// Compiles, binds, steps, resets and finalizes the insert statement for one row; the row is
// committed on its own when this returns.
std::expected<void, SqliteError> insert_score_row(ScoreDatabase& db, const ScoreRow& row);

// Closes the connection; afterwards the database is closed whatever the outcome.
std::expected<void, SqliteError> close_score_db(ScoreDatabase& db);

}  // namespace pelta
