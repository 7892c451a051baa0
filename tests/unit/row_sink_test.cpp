#include "row_sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta {
namespace {

using test::TempDir;

// Each row the repair deletes is deleted on its own: SQLite deletes it, or a trigger keeps it, or
// deleting it would change another row or leave a foreign key broken, and then it is put back at
// once, whatever else the database declares. Nothing but the row itself ever changes.
TEST(RowSinkTest, ARowWhoseDeletionChangesAnythingElseIsPutBack) {
  struct Case {
    const char* what;
    const char* schema;  // besides Scores, with rows 1 and 2
    const char* refer;   // makes other rows refer to row 1
    enum { Deleted, Undone, Kept } outcome;
  };
  const std::vector<Case> cases = {
      {"nothing refers to it", "", "", Case::Deleted},
      {"a plain foreign key", "CREATE TABLE R(s INTEGER REFERENCES Scores(id))",
       "INSERT INTO R VALUES(1)", Case::Undone},
      {"a foreign key that deletes along",
       "CREATE TABLE R(s REFERENCES Scores(id) ON DELETE CASCADE)", "INSERT INTO R VALUES(1)",
       Case::Undone},
      {"a foreign key that sets NULL", "CREATE TABLE R(s REFERENCES Scores(id) ON DELETE SET NULL)",
       "INSERT INTO R VALUES(1)", Case::Undone},
      {"a deferred foreign key",
       "CREATE TABLE R(s REFERENCES Scores(id) DEFERRABLE INITIALLY DEFERRED)",
       "INSERT INTO R VALUES(1)", Case::Undone},
      {"a foreign key to another row", "CREATE TABLE R(s REFERENCES Scores(id))",
       "INSERT INTO R VALUES(2)", Case::Deleted},
      {"a trigger that writes elsewhere",
       "CREATE TABLE Log(x);CREATE TRIGGER t AFTER DELETE ON Scores BEGIN INSERT INTO Log "
       "VALUES(old.id); END",
       "", Case::Undone},
      {"a trigger that keeps the row",
       "CREATE TRIGGER t BEFORE DELETE ON Scores BEGIN SELECT RAISE(IGNORE); END", "", Case::Kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.str() + "/v.db";
    test::make_velune_db(path);
    test::exec_sql(path, std::string(c.schema) + (*c.schema ? ";" : "") +
                             "INSERT INTO Scores(id, score) VALUES(1, 10), (2, 20)" +
                             (*c.refer ? ";" : "") + c.refer);
    const auto dump_others = [&] {
      std::string text;
      for (const char* table : {"R", "Log"})
        if (test::query_text(path, std::string("SELECT count(*) FROM sqlite_master WHERE name='") +
                                       table + "'") == "1")
          text += test::query_text(path, std::string("SELECT group_concat(quote(") +
                                             (std::string(table) == "R" ? "s" : "x") + ")) FROM " +
                                             table) +
                  ";";
      return text;
    };
    const std::string before = dump_others();
    {
      ScoreDatabase db = open_score_db(path).value();
      std::unique_ptr<RowSink> sink = make_transaction_writer(db).value();
      const std::vector<std::int64_t> rowids = {1};
      const RemovedRows removed = sink->remove_rows("rowid", rowids).value();
      EXPECT_EQ(removed.deleted,
                (c.outcome == Case::Deleted ? rowids : std::vector<std::int64_t>{}));
      EXPECT_EQ(removed.undone, (c.outcome == Case::Undone ? rowids : std::vector<std::int64_t>{}));
      ASSERT_TRUE(sink->finish().has_value());
    }
    EXPECT_EQ(test::query_text(path, "SELECT group_concat(id) FROM Scores"),
              c.outcome == Case::Deleted ? "2" : "1,2");
    EXPECT_EQ(dump_others(), before);
  }
}

}  // namespace
}  // namespace pelta
