/*
 * Runs the score database writer against real SQLite files in temporary folders. Each test lays
 * out a file, opens it with open_score_db, inserts with insert_score_row and closes with
 * close_score_db, then reads the result back through a separate connection or compares the file's
 * bytes. Failures are checked by their full text, so the codes, SQLite's messages and the hints
 * are all part of what is fixed here. The last tests cover who owns the connection when closing is
 * refused and which failures reach the diagnostics.
 */
#include "score_db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "run_end.hpp"
#include "temp_dir.hpp"

namespace pelta {
namespace {

using test::CapturedDiagnostics;
using test::TempDir;

// Two different hashes are needed: the foreign key case registers this one as a chart and uses the
// other as the unknown chart.
constexpr std::string_view kHash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr std::string_view kOtherHash = "05dec960e24d918b8a73a1c53bcbbaac2ee5c2e0";

// Velune's nine columns and two that the insert leaves to their defaults. No declared types, so
// what is read back is exactly what was bound.
constexpr const char* kSchema =
    "CREATE TABLE Scores(id INTEGER PRIMARY KEY, score, crit, near, miss, gauge, gameflags, "
    "replay, timestamp, chart_hash, note TEXT)";

// SQLite's answer when a connection is closed with a statement still open. It is expected both in
// the returned error and in the text the destructor reports.
constexpr std::string_view kUnfinalizedText =
    "SQLITE_BUSY (code 5): unable to close due to unfinalized statements or unfinished backups";

ScoreRow row(std::uint32_t score, double gauge = 0.5, std::string_view hash = kHash) {
  return ScoreRow{score, 0, 0, 0, gauge, 0, "", 1700000000, hash};
}

// A connection of the test's own, to lay out files and read back what the writer stored.
class TestDb {
 public:
  explicit TestDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  // SQLite requires a connection to be closed even when opening it failed, and closing a null
  // handle does nothing, so this needs no check.
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void exec(const std::string& sql) {
    // SQLite allocates this text only when the call fails. It must be released with sqlite3_free,
    // which accepts null.
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }

  // Each result row as its columns' texts joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> result;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    // A statement that failed to prepare stays null, which skips the loop. The expectation above
    // has already recorded the failure.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) line += '|';
        // SQLite converts the value to text and returns null for an SQL NULL. The pointer lasts
        // only until the next step or finalize, so the text is copied into the line at once.
        const unsigned char* text = sqlite3_column_text(statement, i);
        line += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      result.push_back(line);
    }
    sqlite3_finalize(statement);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string make_db(const TempDir& dir, const std::string& sql) {
  std::string path = (dir.path() / "scores.db").string();
  // The connection is a temporary that closes at the end of this statement. The file is therefore
  // complete and unlocked when the writer opens it.
  TestDb(path).exec(sql);
  return path;
}

std::size_t count_scores(const std::string& path) {
  // Opens a connection of its own, so it counts committed rows only.
  return TestDb(path).rows("SELECT * FROM Scores").size();
}

ScoreDatabase open_ok(const std::string& path) {
  std::expected<ScoreDatabase, SqliteError> db = open_score_db(path);
  // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
  // and the caller goes on with a ScoreDatabase holding a null handle.
  if (!db) ADD_FAILURE() << db.error().describe();
  return db ? std::move(*db) : ScoreDatabase(nullptr);
}

TEST(SqliteErrorTest, NamesThePrimaryCodeAndShowsTheFullCode) {
  struct Case {
    int primary;
    std::string_view name;
  };
  // The last three codes, 0, 29 and 255, have no error name of their own here and fall back to
  // SQLITE_ERROR.
  const Case names[] = {{1, "SQLITE_ERROR"},     {5, "SQLITE_BUSY"},        {8, "SQLITE_READONLY"},
                        {14, "SQLITE_CANTOPEN"}, {19, "SQLITE_CONSTRAINT"}, {26, "SQLITE_NOTADB"},
                        {0, "SQLITE_ERROR"},     {29, "SQLITE_ERROR"},      {255, "SQLITE_ERROR"}};
  for (const Case& c : names) {
    SCOPED_TRACE(c.primary);
    EXPECT_EQ(sqlite_code_name(c.primary), c.name);
  }
  // An extended code keeps its primary code in the low eight bits: 2067 = 8 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT. The name comes from the 19, while the number shown stays 2067.
  EXPECT_EQ((SqliteError{2067, "UNIQUE constraint failed: Scores.chart_hash"}.describe()),
            "SQLITE_CONSTRAINT (code 2067): UNIQUE constraint failed: Scores.chart_hash");
  EXPECT_EQ((SqliteError{5, std::nullopt}.describe()), "SQLITE_BUSY (code 5): (no message)");
  EXPECT_EQ((SqliteError{1, "no such table: Scores"}.diagnostic()),
            "SqliteError: SQLITE_ERROR (code 1): no such table: Scores");
}

// What a player is told to do, for the failures SQLite really reports on files that are not
// Velune's score database, and for the codes of the other failures players meet.
TEST(SqliteErrorTest, HintsSayWhatToDoAboutTheFailuresPlayersMeetMost) {
  struct Case {
    const char* what;
    std::string content;  // the file's text, or with schema its SQL
    bool schema;
    std::string_view hint;
  };
  const std::vector<Case> cases = {
      {"a text file", "100 on normal\n200 on hard\n", false, kNotVeluneDatabaseHint},
      {"no Scores table", "CREATE TABLE Settings(name, value)", true, kNotVeluneDatabaseHint},
      {"a column missing",
       "CREATE TABLE Scores(score, crit, near, miss, gameflags, replay, timestamp, chart_hash)",
       true, kNotVeluneDatabaseHint},
      {"a constraint of Velune's schema",
       "CREATE TABLE Scores(score, crit, near, miss, gauge, gameflags, replay, timestamp, "
       "chart_hash, CHECK(score > 5))",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = (dir.path() / "scores.db").string();
    if (c.schema)
      TestDb(path).exec(c.content);
    else
      test::write_file(path, c.content);
    // Opening succeeds even for the text file, because SQLite does not read the content until a
    // statement needs it. The error to be checked therefore comes from the insert.
    ScoreDatabase db = open_ok(path);
    // The score of 1 matters for the last case: it breaks CHECK(score > 5). That table has all the
    // columns, so its failure gets no hint about a foreign database.
    std::expected<void, SqliteError> inserted = insert_score_row(db, row(1));
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().hint(), c.hint) << inserted.error().describe();
    EXPECT_TRUE(close_score_db(db).has_value());
  }
  struct Code {
    int code;
    std::string_view hint;
  };
  // Extended codes must get the hint of their primary code: SQLITE_BUSY_SNAPSHOT is 517 = 2 * 256
  // + 5, and SQLITE_READONLY_DBMOVED is 1032 = 4 * 256 + 8.
  for (const Code& c :
       {Code{SQLITE_BUSY, kLockedHint}, Code{SQLITE_BUSY_SNAPSHOT, kLockedHint},
        Code{SQLITE_LOCKED, kLockedHint}, Code{SQLITE_FULL, kDiskFullHint},
        Code{SQLITE_READONLY, kAccessDeniedHint}, Code{SQLITE_READONLY_DBMOVED, kAccessDeniedHint},
        Code{SQLITE_CORRUPT, ""}, Code{SQLITE_IOERR_WRITE, ""}, Code{SQLITE_CANTOPEN, ""}}) {
    SCOPED_TRACE(c.code);
    // The message is the same for each code, so the hint can only come from the code.
    EXPECT_EQ((SqliteError{c.code, "whatever SQLite said"}.hint()), c.hint);
  }
  // A syntax error is no sign of another program's database.
  EXPECT_EQ((SqliteError{SQLITE_ERROR, "near \"x\": syntax error"}.hint()), "");
  // With SQLITE_ERROR the message decides about the hint, so a missing message must be handled and
  // gives none.
  EXPECT_EQ((SqliteError{SQLITE_ERROR, std::nullopt}.hint()), "");
}

TEST(ScoreDbTest, StoresEachValueWithItsTypeAndCommitsItAtOnce) {
  TempDir dir;
  std::string path = make_db(dir, kSchema);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    ScoreRow row;
    std::string stored;  // typeof:quote of the nine columns, then id and note
  };
  // The values sit at the edges of their types. 4294967295 and 2147483648 would turn negative if
  // bound as 32-bit signed integers, and the largest timestamp needs all 64 bits. SQLite stores a
  // NaN as NULL but keeps an infinity as a real. A default string_view has a null data pointer and
  // must still be stored as empty text, not as NULL.
  const Case cases[] = {
      {{4294967295u, 0, 0, 1, 0.8, 1, "", 1700000000, kHash},
       "integer:4294967295|integer:0|integer:0|integer:1|real:0.8|integer:1|text:''|"
       "integer:1700000000|text:'da39a3ee5e6b4b0d3255bfef95601890afd80709'|integer:1|null:NULL"},
      {{0, 0, 0, 0, std::nan(""), 0, std::string_view(), 0, kOtherHash},
       "integer:0|integer:0|integer:0|integer:0|null:NULL|integer:0|text:''|integer:0|"
       "text:'05dec960e24d918b8a73a1c53bcbbaac2ee5c2e0'|integer:2|null:NULL"},
      {{2147483648u, 0, 0, 0, kInf, 0, "", std::numeric_limits<std::int64_t>::max(), kHash},
       "integer:2147483648|integer:0|integer:0|integer:0|real:infinity|integer:0|text:''|"
       "integer:9223372036854775807|text:'da39a3ee5e6b4b0d3255bfef95601890afd80709'|integer:3|"
       "null:NULL"},
  };
  ScoreDatabase db = open_ok(path);
  // Opened before the first insert and kept for the whole test, so it sees each row only if the
  // writer has committed it.
  TestDb reader(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(insert_score_row(db, c.row).has_value());
    // SQLite returns 1 here when the connection is outside a transaction.
    EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 1);  // no transaction left open
    // Read through another connection while the writer is still open: the row is committed.
    std::vector<std::string> stored = reader.rows(
        "SELECT typeof(score)||':'||quote(score), typeof(crit)||':'||quote(crit), "
        "typeof(near)||':'||quote(near), typeof(miss)||':'||quote(miss), "
        "typeof(gauge)||':'||(CASE WHEN gauge = 9e999 THEN 'infinity' ELSE quote(gauge) END), "
        "typeof(gameflags)||':'||quote(gameflags), "
        "typeof(replay)||':'||quote(replay), typeof(timestamp)||':'||quote(timestamp), "
        "typeof(chart_hash)||':'||quote(chart_hash), typeof(id)||':'||quote(id), "
        "typeof(note)||':'||quote(note) FROM Scores ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], c.stored);
  }
  // Comparing with '' is not true for a NULL, so a count of 3 shows that all three replays were
  // stored as empty text.
  EXPECT_EQ(reader.rows("SELECT count(*) FROM Scores WHERE replay = ''"),
            std::vector<std::string>{"3"});
  EXPECT_TRUE(close_score_db(db).has_value());
}

TEST(ScoreDbTest, OpeningAndClosingLeavesTheFileAsItWas) {
  TempDir dir;
  std::string path = make_db(dir, std::string(kSchema) + "; INSERT INTO Scores(score) VALUES(7)");
  // Taken after make_db has closed its connection, so the bytes are final before the writer
  // touches the file.
  std::string before = test::read_file(path);
  ScoreDatabase db = open_ok(path);
  EXPECT_TRUE(close_score_db(db).has_value());
  EXPECT_EQ(test::read_file(path), before);
  // One entry in the folder means that no journal or other side file was left next to the
  // database.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ScoreDbTest, OpeningAMissingFileCreatesAnEmptyOne) {
  TempDir dir;
  std::string path = (dir.path() / "new.db").string();
  ScoreDatabase db = open_ok(path);
  EXPECT_TRUE(close_score_db(db).has_value());
  ASSERT_TRUE(std::filesystem::exists(path));
  // SQLite creates the file on opening but writes no header until there is something to store,
  // hence the zero length.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(ScoreDbTest, OpenFailsWhenTheFileCannotBeOpened) {
  TempDir dir;
  dir.mkdir("folder.db");
  // Two ways to get the same code: the parent folder does not exist, or a folder stands where the
  // file should be.
  const std::string paths[] = {(dir.path() / "missing" / "scores.db").string(),
                               (dir.path() / "folder.db").string()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::expected<ScoreDatabase, SqliteError> db = open_score_db(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().describe(),
              "SQLITE_CANTOPEN (code 14): unable to open database file: " + path);
  }
  // A failed open must not have created the missing parent folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Each case lays out scores.db (or not), inserts the accepted rows, then sees the refused one
// fail; the connection must still close cleanly afterwards, so no statement was left behind.
TEST(ScoreDbTest, InsertFailuresCarryTheCodeAndSqlitesMessage) {
  struct Case {
    std::string_view name;
    std::function<std::string(const TempDir&)> make;  // the path to open
    std::vector<ScoreRow> accepted;
    ScoreRow refused;
    std::string_view description;
    // False where the file ends up without a Scores table, since counting its rows would then fail
    // by itself.
    bool has_scores;
  };
  auto schema = [](std::string sql) {
    // The text is captured by value, because the returned function runs in the loop below, long
    // after this call has ended.
    return [sql](const TempDir& dir) { return make_db(dir, sql); };
  };
  auto content = [](std::string bytes) {
    return [bytes](const TempDir& dir) { return dir.write("scores.db", bytes); };
  };
  // The codes of the last three cases are extended ones of SQLITE_CONSTRAINT (19): 2067 = 8 * 256
  // + 19, 787 = 3 * 256 + 19 and 1299 = 5 * 256 + 19. The foreign key case needs enforcement to be
  // on in the writer's connection, which stock SQLite leaves off. The NaN case fails because the
  // value becomes NULL when it is bound.
  const Case cases[] = {
      {"no Scores table",
       schema("CREATE TABLE Other(x)"),
       {},
       row(1),
       "SQLITE_ERROR (code 1): no such table: Scores",
       false},
      {"zero-length file",
       content(""),
       {},
       row(1),
       "SQLITE_ERROR (code 1): no such table: Scores",
       false},
      {"missing file",
       [](const TempDir& dir) { return (dir.path() / "scores.db").string(); },
       {},
       row(1),
       "SQLITE_ERROR (code 1): no such table: Scores",
       false},
      {"missing column",
       schema("CREATE TABLE Scores(score, crit, near, miss, gauge, gameflags, "
              "replay, timestamp)"),
       {},
       row(1),
       "SQLITE_ERROR (code 1): table Scores has no column named chart_hash",
       true},
      {"not a database",
       content(std::string(2000, 'x')),
       {},
       row(1),
       "SQLITE_NOTADB (code 26): file is not a database",
       false},
      {"URI opened read-only",
       [](const TempDir& dir) { return "file:" + make_db(dir, kSchema) + "?mode=ro"; },
       {},
       row(1),
       "SQLITE_READONLY (code 8): attempt to write a readonly database",
       true},
      {"UNIQUE",
       schema(std::string(kSchema) + "; CREATE UNIQUE INDEX one ON Scores(chart_hash)"),
       {row(1)},
       row(1),
       "SQLITE_CONSTRAINT (code 2067): UNIQUE constraint failed: Scores.chart_hash",
       true},
      {"foreign key",
       schema("CREATE TABLE Charts(hash TEXT PRIMARY KEY); INSERT INTO Charts VALUES('" +
              std::string(kHash) +
              "'); CREATE TABLE Scores(score, crit, near, miss, gauge, gameflags, replay, "
              "timestamp, chart_hash REFERENCES Charts(hash))"),
       {row(1, 0.5, kHash)},
       row(2, 0.5, kOtherHash),
       "SQLITE_CONSTRAINT (code 787): FOREIGN KEY constraint failed",
       true},
      {"NaN gauge into NOT NULL",
       schema("CREATE TABLE Scores(score, crit, near, miss, gauge NOT NULL, gameflags, replay, "
              "timestamp, chart_hash)"),
       {row(1, 0.5)},
       row(2, std::nan("")),
       "SQLITE_CONSTRAINT (code 1299): NOT NULL constraint failed: Scores.gauge",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScoreDatabase db = open_ok(c.make(dir));
    for (const ScoreRow& accepted : c.accepted) {
      ASSERT_TRUE(insert_score_row(db, accepted).has_value());
    }
    // Runs on the same connection as the accepted rows, so the refusal must neither undo them nor
    // keep the connection from closing.
    std::expected<void, SqliteError> inserted = insert_score_row(db, c.refused);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().describe(), c.description);
    EXPECT_TRUE(close_score_db(db).has_value());
    if (c.has_scores) {
      // Uses the plain file path, as the path given to the writer may be a URI. In the UNIQUE case
      // one row was accepted and one refused, so one must remain.
      EXPECT_EQ(count_scores((dir.path() / "scores.db").string()), c.accepted.size());
    }
  }
}

#ifndef _WIN32
// Root may write to any file whatever its mode. Without CAP_DAC_OVERRIDE in effect it is held to
// the mode like anyone else; the capability stays permitted and is raised again afterwards.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // Version 3 of this interface splits the 64 capability bits over two structures, which is why
    // both arrays have two elements. A pid of 0 in the header means the calling thread.
    EXPECT_EQ(syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Capabilities below 32 are in the first structure, CAP_DAC_OVERRIDE among them. Clearing just
    // the effective bit leaves the permitted one, without which the destructor could not raise it
    // again.
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    EXPECT_EQ(syscall(SYS_capset, &header_, lowered), 0);
  }
  ~WithoutDacOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};
#endif

TEST(ScoreDbTest, AWriteProtectedFileOpensButRefusesTheInsert) {
  TempDir dir;
  std::string path = make_db(dir, kSchema);
  // Read before the permissions change, to compare with the file after the refused insert.
  std::string before = test::read_file(path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  {
#ifndef _WIN32
    // Lives to the end of the inner block, so the capability is back before the last read and
    // before the temporary folder is removed.
    WithoutDacOverride guard;
#endif
    // On Windows the permissions above set the read-only attribute, which binds everyone.
    int fd = ::open(path.c_str(), O_RDWR);
#ifdef _WIN32
    // The descriptor is closed before the test is skipped, since the skip returns from the
    // function.
    if (fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "this system writes through the read-only attribute (Wine run by root)";
    }
#endif
    // Proves that the system really refuses writing. Otherwise a successful insert would say
    // nothing about the writer.
    ASSERT_EQ(fd, -1) << "the file is still writable";
    ASSERT_EQ(errno, EACCES);
    // Opening still works because SQLite falls back to a read-only connection when the file cannot
    // be opened for writing. The refusal comes with the insert.
    ScoreDatabase db = open_ok(path);
    std::expected<void, SqliteError> inserted = insert_score_row(db, row(1));
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().describe(),
              "SQLITE_READONLY (code 8): attempt to write a readonly database");
    EXPECT_TRUE(close_score_db(db).has_value());
  }
  EXPECT_EQ(test::read_file(path), before);
}

TEST(ScoreDbTest, ALockHeldElsewhereIsWaitedForThenFailsKeepingEarlierRows) {
  TempDir dir;
  std::string path = make_db(dir, kSchema);
  ScoreDatabase db = open_ok(path);
  ASSERT_TRUE(insert_score_row(db, row(1)).has_value());

  TestDb other(path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the rollback, so the writer's
  // next insert cannot get it.
  other.exec("BEGIN IMMEDIATE; INSERT INTO Scores(score) VALUES(99)");
  // A steady clock, because a change of the system time would distort the measured wait.
  auto start = std::chrono::steady_clock::now();
  std::expected<void, SqliteError> inserted = insert_score_row(db, row(2));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().describe(), "SQLITE_BUSY (code 5): database is locked");
  // The busy timeout of 5000 ms was spent before giving up (a lower bound only).
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Drops the row with 99 and frees the lock. What remains must be the writer's first row alone,
  // so neither 99 nor the refused 2 may be in the file.
  other.exec("ROLLBACK");

  EXPECT_TRUE(close_score_db(db).has_value());
  EXPECT_EQ(TestDb(path).rows("SELECT score FROM Scores"), std::vector<std::string>{"1"});
}

TEST(ScoreDbTest, AFailedInsertEndsTheRunOnceAndTheConnectionStillCloses) {
  TempDir dir;
  std::string path = make_db(dir, "CREATE TABLE Other(x)");
  CapturedDiagnostics diagnostics;
  {
    // The inner block destroys the connection before the diagnostics are read, so a failure while
    // closing would be among them.
    ScoreDatabase db = open_ok(path);
    EXPECT_THROW(unwrap(insert_score_row(db, row(1))), RunEnded);
  }
  // The place named is this test file, where unwrap is called. The comparison stops before the
  // line number, so edits above do not break it.
  EXPECT_TRUE(diagnostics.all().starts_with(
      "thread 'main' panicked at 'unwrapped a result holding an error: SqliteError: SQLITE_ERROR "
      "(code 1): no such table: Scores', tests/unit/score_db_test.cpp:"))
      << diagnostics.all();
  // An insert that left its statement open would make the destructor's close fail and add this
  // text.
  EXPECT_EQ(diagnostics.all().find(kCloseFailureText), std::string::npos) << diagnostics.all();
}

// SQLite refuses to close a connection that still has a statement; the test leaves one on purpose
// and releases both itself afterwards.
TEST(ScoreDbTest, ARefusedCloseIsReturnedAndNotReportedAgain) {
  TempDir dir;
  std::string path = make_db(dir, kSchema);
  sqlite3_stmt* statement = nullptr;
  sqlite3* handle = nullptr;
  CapturedDiagnostics diagnostics;
  {
    ScoreDatabase db = open_ok(path);
    // Kept separately because the ScoreDatabase gives up its handle below, and the test still has
    // to close the connection.
    handle = db.handle();
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT 1", -1, &statement, nullptr), SQLITE_OK);
    std::expected<void, SqliteError> closed = close_score_db(db);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().describe(), kUnfinalizedText);
    // A refused close also empties the object. Its destructor then has nothing left to close,
    // which is why the diagnostics stay empty after the block.
    EXPECT_EQ(db.handle(), nullptr);
  }
  EXPECT_EQ(diagnostics.all(), "");
  // The statement has to go first: sqlite3_close refuses again while it exists.
  sqlite3_finalize(statement);
  EXPECT_EQ(sqlite3_close(handle), SQLITE_OK);
}

TEST(ScoreDbTest, DestroyingAnOpenConnectionClosesItAndReportsAFailureOnce) {
  TempDir dir;
  std::string path = make_db(dir, kSchema);
  CapturedDiagnostics diagnostics;
  { ScoreDatabase db = open_ok(path); }
  // A clean close by the destructor writes nothing, so whatever is captured below comes from the
  // second connection.
  EXPECT_EQ(diagnostics.all(), "");

  sqlite3_stmt* statement = nullptr;
  sqlite3* handle = nullptr;
  {
    ScoreDatabase db = open_ok(path);
    handle = db.handle();
    // The open statement makes the close in the destructor fail at the end of this block. A
    // destructor cannot return the error, so it goes to the diagnostics.
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT 1", -1, &statement, nullptr), SQLITE_OK);
  }
  // Comparing the whole text shows that the failure was reported exactly once.
  EXPECT_EQ(diagnostics.all(),
            std::string(kCloseFailureText) + std::string(kUnfinalizedText) + "\n");
  // The failed close left the connection open, so the test releases the statement and then the
  // handle itself.
  sqlite3_finalize(statement);
  EXPECT_EQ(sqlite3_close(handle), SQLITE_OK);
}

}  // namespace
}  // namespace pelta
