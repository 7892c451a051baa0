#include "score_db.hpp"

#include <sqlite3.h>

#include <span>
#include <utility>

#include "database_uri.hpp"
#include "platform/platform.hpp"
#include "run_end.hpp"

namespace pelta {

Statement::~Statement() { sqlite3_finalize(handle); }

namespace {

// Read-write, create, URI file names, no mutex of the connection's own.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr int kBusyTimeoutMs = 5000;

// Bound to the replay column: sqlite3_bind_text with a null pointer would store NULL instead of
// an empty text.
constexpr char kEmptyText[] = "";

// Resets and finalizes the statement of one insert on every way out of it, failed steps
// included, so that no statement outlives its row and the connection can always be closed.
class StatementGuard {
 public:
  StatementGuard() = default;
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;
  ~StatementGuard() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_finalize(statement_);
  }
  sqlite3_stmt** out() { return &statement_; }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

int bind_text(sqlite3_stmt* statement, int position, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : kEmptyText;
  return sqlite3_bind_text(statement, position, data, static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

}  // namespace

SqliteError sqlite_error(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (message == nullptr) return SqliteError{code, std::nullopt};
  return SqliteError{code, std::string(message)};
}

std::string_view sqlite_code_name(int primary_code) {
  switch (primary_code) {
    case SQLITE_INTERNAL:
      return "SQLITE_INTERNAL";
    case SQLITE_PERM:
      return "SQLITE_PERM";
    case SQLITE_ABORT:
      return "SQLITE_ABORT";
    case SQLITE_BUSY:
      return "SQLITE_BUSY";
    case SQLITE_LOCKED:
      return "SQLITE_LOCKED";
    case SQLITE_NOMEM:
      return "SQLITE_NOMEM";
    case SQLITE_READONLY:
      return "SQLITE_READONLY";
    case SQLITE_INTERRUPT:
      return "SQLITE_INTERRUPT";
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
      return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND:
      return "SQLITE_NOTFOUND";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
      return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL:
      return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY:
      return "SQLITE_EMPTY";
    case SQLITE_SCHEMA:
      return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG:
      return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT:
      return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH:
      return "SQLITE_MISMATCH";
    case SQLITE_MISUSE:
      return "SQLITE_MISUSE";
    case SQLITE_NOLFS:
      return "SQLITE_NOLFS";
    case SQLITE_AUTH:
      return "SQLITE_AUTH";
    case SQLITE_FORMAT:
      return "SQLITE_FORMAT";
    case SQLITE_RANGE:
      return "SQLITE_RANGE";
    case SQLITE_NOTADB:
      return "SQLITE_NOTADB";
    case SQLITE_NOTICE:
      return "SQLITE_NOTICE";
    case SQLITE_WARNING:
      return "SQLITE_WARNING";
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    default:
      return "SQLITE_ERROR";  // SQLITE_ERROR itself and every code without a name
  }
}

std::string first_bytes_of(const std::string& path, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t have = 0;
  if (std::expected<platform::File, IoError> file = platform::open_for_reading(path)) {
    while (have < count) {
      std::expected<std::size_t, IoError> got = file->read(std::span(bytes).subspan(have));
      if (!got || *got == 0) break;
      have += *got;
    }
  }
  bytes.resize(have);
  return bytes;
}

std::string SqliteError::describe() const {
  std::string text(sqlite_code_name(primary_code()));
  text += " (code ";
  text += std::to_string(code);
  text += "): ";
  text += message ? *message : "(no message)";
  return text;
}

std::string SqliteError::diagnostic() const { return "SqliteError: " + describe(); }

std::string_view SqliteError::hint() const {
  switch (primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kLockedHint;
    case SQLITE_NOTADB:
      return kNotVeluneDatabaseHint;
    case SQLITE_FULL:
      return kDiskFullHint;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return kAccessDeniedHint;
    case SQLITE_ERROR: {
      // Every statement the importer compiles names Scores and its columns only: a table or a
      // column that is not there means a database of some other program.
      const std::string_view text = message ? std::string_view(*message) : std::string_view();
      if (text.starts_with("no such table: ") || text.starts_with("no such column: ") ||
          text.find(" has no column named ") != std::string_view::npos)
        return kNotVeluneDatabaseHint;
      return {};
    }
    default:
      return {};
  }
}

ScoreDatabase::~ScoreDatabase() {
  if (handle_ == nullptr) return;
  // The run is already ending (or the owner never closed it): report a failed close as text
  // only, so that the first failure stays the one that ends the run.
  std::expected<void, SqliteError> closed = close_score_db(*this);
  if (!closed) {
    write_diagnostic_text(std::string(kCloseFailureText) + closed.error().describe() + "\n");
  }
}

bool read_uri_names_only_where_asked() { return sqlite3_config(SQLITE_CONFIG_URI, 0) == SQLITE_OK; }

std::size_t max_database_path_size() {
  static constexpr std::size_t kJournalSuffixSize = std::string_view("-journal").size();
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->mxPathname <= static_cast<int>(kJournalSuffixSize)) return 0;
  return static_cast<std::size_t>(vfs->mxPathname) - kJournalSuffixSize;
}

namespace {

// How a database is opened for reading only (see open_score_db).
enum class ReadingOpen { ReadOnly, QueryOnly, Immutable };

// True when the file begins as a database in WAL mode does: SQLite's header with file format
// versions 2 (bytes 18 and 19).
bool is_in_wal_mode(const std::string& file) {
  const std::string header = first_bytes_of(file, 20);
  return header.size() == 20 && header.starts_with(kSqliteHeader) && header[18] == 2 &&
         header[19] == 2;
}

// How path is opened for reading only; file is set to the file SQLite opens for it, when known.
ReadingOpen reading_open_for(const std::string& path, std::string& file) {
  std::expected<std::string, SqliteError> named = database_file_for(path);
  if (!named || named->empty()) return ReadingOpen::ReadOnly;
  file = *named;
  // A -wal file that is there belongs to a connection that has the database open (or to one that
  // ended without closing, whose log the next writer recovers): read-only, as before.
  const std::expected<bool, IoError> log = platform::path_exists(file + "-wal");
  if (!log || *log || !is_in_wal_mode(file)) return ReadingOpen::ReadOnly;
  // Opening it makes the log and its index beside it, which a connection that can write removes
  // again when it closes as the last one; where they cannot be made, or not removed, nothing is.
  const std::size_t slash = file.find_last_of(platform::kSeparator == '/' ? "/" : "\\/");
  const std::string folder =
      slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
  if (platform::check_may_write(file) && platform::check_may_create_in(folder))
    return ReadingOpen::QueryOnly;
  return ReadingOpen::Immutable;
}

// The URI of a file: every byte but letters, digits, "-._~" and "/" escaped.
std::string file_uri(std::string_view file) {
  std::string uri = "file:";
  for (const char c : file) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') ||
                       std::string_view("-._~/").find(c) != std::string_view::npos;
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      uri += "0123456789ABCDEF"[byte >> 4];
      uri += "0123456789ABCDEF"[byte & 0xf];
    }
  }
  return uri;
}

}  // namespace

std::expected<ScoreDatabase, SqliteError> open_score_db(const std::string& path, OpenMode mode) {
  int flags = kOpenFlags;
  std::string opened = path;
  ReadingOpen reading = ReadingOpen::ReadOnly;
  if (mode == OpenMode::ExistingOnly) flags &= ~SQLITE_OPEN_CREATE;
  if (mode == OpenMode::ReadOnly) {
    std::string file;
    reading = reading_open_for(path, file);
    flags &= ~SQLITE_OPEN_CREATE;
    if (reading != ReadingOpen::QueryOnly)
      flags = (flags & ~SQLITE_OPEN_READWRITE) | SQLITE_OPEN_READONLY;
    // A reader opens the file the name stands for: a URI's own mode could ask for more than
    // reading ("mode=rw"), which SQLite refuses to a read-only open.
    if (!file.empty() && (is_uri(path) || reading == ReadingOpen::Immutable))
      opened = file_uri(file) + (reading == ReadingOpen::Immutable ? "?immutable=1" : "");
  }
  sqlite3* handle = nullptr;
  int code = sqlite3_open_v2(opened.c_str(), &handle, flags, nullptr);
  if (code != SQLITE_OK) {
    if (handle == nullptr) return std::unexpected(SqliteError{code, path});
    SqliteError error = sqlite_error(handle, code);
    if (error.primary_code() == SQLITE_CANTOPEN && error.message) *error.message += ": " + path;
    sqlite3_close(handle);
    return std::unexpected(std::move(error));
  }
  ScoreDatabase db(handle);
  code = sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  sqlite3_extended_result_codes(handle, 1);
  // The connection's own switch: unlike the pragma it runs no statement, so the file is not
  // read yet; a library built without foreign keys reports 0 here and is refused, since rows
  // would otherwise be written that the schema forbids.
  int enforced = 0;
  code = sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enforced);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  if (enforced != 1) {
    return std::unexpected(
        SqliteError{SQLITE_ERROR, "foreign key constraints cannot be enforced by this SQLite"});
  }
  // A pragma that reads nothing from the file: every statement that would write now fails.
  if (reading == ReadingOpen::QueryOnly)
    if (std::expected<void, SqliteError> set = execute(db, "PRAGMA query_only=1"); !set)
      return std::unexpected(std::move(set.error()));
  return db;
}

namespace {

// The name SQLite passed to the probe's xOpen for the main database, and whether it did.
std::optional<std::string> g_probed;

// Records the main database's name and refuses to open it: nothing is opened or created.
int record_and_refuse(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int*) {
  file->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) g_probed = std::string(name);
  return SQLITE_CANTOPEN;
}

// The default VFS (on Windows, the one that names files verbatim) with an xOpen that only records.
const char* probe_vfs_name() {
  static sqlite3_vfs probe;
  static const bool registered = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) return false;
    probe = *system;
    probe.pNext = nullptr;
    probe.zName = "pelta-probe";
    probe.xOpen = record_and_refuse;
    return sqlite3_vfs_register(&probe, 0) == SQLITE_OK;
  }();
  return registered ? probe.zName : nullptr;
}

}  // namespace

std::expected<std::string, SqliteError> database_file_for(const std::string& path) {
  for (const UriParameter& parameter : uri_parameters(path))
    if (parameter.name == "vfs")
      return std::unexpected(SqliteError{
          SQLITE_CANTOPEN, "the URI names a file-system layer of its own (vfs=" + parameter.value +
                               "), which would open the file itself"});
  g_probed.reset();
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, probe_vfs_name());
  std::expected<std::string, SqliteError> file;
  if (g_probed) {
    file = std::exchange(g_probed, std::nullopt).value();
  } else if (code == SQLITE_OK) {
    // Nothing reached the probe: an in-memory or temporary database, opened without a file.
    const char* name = sqlite3_db_filename(handle, "main");
    file = name != nullptr ? name : "";
  } else {
    SqliteError error = sqlite_error(handle, code);
    if (error.primary_code() == SQLITE_CANTOPEN && error.message) *error.message += ": " + path;
    file = std::unexpected(std::move(error));
  }
  sqlite3_close(handle);
  return file;
}

std::expected<void, SqliteError> execute(ScoreDatabase& db, std::string_view sql) {
  sqlite3* handle = db.handle();
  StatementGuard statement;
  int code = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), statement.out(),
                                nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  code = sqlite3_step(statement.get());
  if (code != SQLITE_DONE) return std::unexpected(sqlite_error(handle, code));
  return {};
}

bool in_transaction(const ScoreDatabase& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

std::expected<std::int64_t, SqliteError> count_score_rows(ScoreDatabase& db) {
  static constexpr std::string_view kCountSql = "SELECT count(*) FROM Scores";
  sqlite3* handle = db.handle();
  StatementGuard statement;
  int code = sqlite3_prepare_v2(handle, kCountSql.data(), static_cast<int>(kCountSql.size()),
                                statement.out(), nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  code = sqlite3_step(statement.get());
  if (code != SQLITE_ROW) return std::unexpected(sqlite_error(handle, code));
  return sqlite3_column_int64(statement.get(), 0);
}

std::string database_file(const ScoreDatabase& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return name != nullptr ? name : "";
}

std::expected<void, SqliteError> check_insert_statement(ScoreDatabase& db) {
  StatementGuard statement;
  const int code =
      sqlite3_prepare_v2(db.handle(), kInsertScoreSql.data(),
                         static_cast<int>(kInsertScoreSql.size()), statement.out(), nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db.handle(), code));
  return {};
}

std::expected<void, SqliteError> insert_score_row(ScoreDatabase& db, const ScoreRow& row) {
  sqlite3* handle = db.handle();
  StatementGuard statement;
  int code = sqlite3_prepare_v2(handle, kInsertScoreSql.data(),
                                static_cast<int>(kInsertScoreSql.size()), statement.out(), nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));

  sqlite3_stmt* s = statement.get();
  // In the order of the columns; the first refused value ends the insert before anything runs.
  if ((code = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(row.score))) != SQLITE_OK ||
      (code = sqlite3_bind_int64(s, 2, row.crit)) != SQLITE_OK ||
      (code = sqlite3_bind_int64(s, 3, row.near)) != SQLITE_OK ||
      (code = sqlite3_bind_int64(s, 4, row.miss)) != SQLITE_OK ||
      (code = sqlite3_bind_double(s, 5, row.gauge)) != SQLITE_OK ||  // a NaN is stored as NULL
      (code = sqlite3_bind_int64(s, 6, row.gameflags)) != SQLITE_OK ||
      (code = bind_text(s, 7, row.replay)) != SQLITE_OK ||
      (code = sqlite3_bind_int64(s, 8, row.timestamp)) != SQLITE_OK ||
      (code = bind_text(s, 9, row.chart_hash)) != SQLITE_OK) {
    return std::unexpected(sqlite_error(handle, code));
  }

  code = sqlite3_step(s);
  // Taken before the statement is reset and finalized, while the message is the step's own.
  if (code != SQLITE_DONE) return std::unexpected(sqlite_error(handle, code));
  return {};
}

std::expected<void, SqliteError> close_score_db(ScoreDatabase& db) {
  sqlite3* handle = std::exchange(db.handle_, nullptr);
  if (handle == nullptr) return {};
  int code = sqlite3_close(handle);
  // A refused close leaves the handle open, but it is not tried again: the caller ends the run
  // with this failure, and a second attempt while unwinding would only report it twice.
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(handle, code));
  return {};
}

}  // namespace pelta
