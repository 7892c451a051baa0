/*
 * Checks how a score database backup is named and what a backup run leaves on disk. The naming
 * test works on plain strings; the others copy a real database in a fresh folder, then compare the
 * result, the copied row and the complete list of names in that folder. Listing everything also
 * catches temporary files left behind.
 */
#include "backup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Returns a set because a folder is listed in no fixed order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// dir must stay declared before db_path, whose initializer uses it. Members are destroyed in
// reverse, so the folder goes last.
struct Backups : ::testing::Test {
  TempDir dir;
  std::string db_path = dir.str() + "/velune.db";
  void SetUp() override {
    test::make_velune_db(db_path);
    // The marker row: finding 'kept' in a backup shows that the content was copied, not just a
    // file made.
    test::exec_sql(db_path, "INSERT INTO Scores(score, chart_hash) VALUES(7, 'kept')");
  }
  std::string at(const std::string& name) const { return dir.str() + "/" + name; }
};

TEST(BackupNameTest, TheDefaultNameIsDatedAndATakenOneIsNumbered) {
  const auto now = std::chrono::sys_days{std::chrono::December / 15 / 2026} +
                   std::chrono::hours(9) + std::chrono::minutes(30);
  EXPECT_EQ(default_backup_path("/v/scores.db", now), "/v/scores.backup-20261215T093000Z.db");
  // The dot in the folder name "v.d" must not be taken for the start of an extension; a name
  // without one gets ".db".
  EXPECT_EQ(default_backup_path("/v.d/scores", now), "/v.d/scores.backup-20261215T093000Z.db");
  // The number goes before the extension, or at the end when there is none.
  EXPECT_EQ(numbered_backup_path("/v/scores.backup-20261215T093000Z.db", 2),
            "/v/scores.backup-20261215T093000Z-2.db");
  EXPECT_EQ(numbered_backup_path("/v/copy", 3), "/v/copy-3");
}

// Two runs of the same second: the second backup takes the next free name and replaces nothing.
TEST_F(Backups, ADefaultNameThatIsTakenGivesTheNextFreeOne) {
  const std::string dated = at("velune.backup-20261215T093000Z.db");
  test::write_file(dated, "an earlier backup");
  test::write_file(at("velune.backup-20261215T093000Z-2.db"), "and another");
  ScoreDatabase db = open_score_db(db_path).value();
  // The plain name and number 2 are both taken, so the search has to go past the first numbered
  // name and end at 3.
  std::expected<std::string, BackupError> made =
      back_up_score_db(db, dated, BackupName::OrNextFree);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, at("velune.backup-20261215T093000Z-3.db"));
  EXPECT_EQ(test::read_file(dated), "an earlier backup");
  EXPECT_EQ(test::query_text(*made, "SELECT chart_hash FROM Scores"), "kept");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"velune.db", "velune.backup-20261215T093000Z.db",
                                   "velune.backup-20261215T093000Z-2.db",
                                   "velune.backup-20261215T093000Z-3.db"}));
}

TEST_F(Backups, ANamedBackupThatExistsIsRefusedAndNothingIsLeft) {
  const std::string named = at("mine.db");
  test::write_file(named, "not a backup of this run");
  ScoreDatabase db = open_score_db(db_path).value();
  // With Exactly, a taken name is an error rather than a reason to number it.
  std::expected<std::string, BackupError> made = back_up_score_db(db, named, BackupName::Exactly);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "cannot create the backup " + named +
                                      ": a file of that name exists, and it is never replaced");
  EXPECT_EQ(test::read_file(named), "not a backup of this run");
  // A refused backup must leave neither a partial copy nor a numbered one.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"velune.db", "mine.db"}));
}

TEST_F(Backups, ABackupIsOneCheckedFileUnderItsName) {
  const std::string named = at("mine.db");
  ScoreDatabase db = open_score_db(db_path).value();
  std::expected<std::string, BackupError> made = back_up_score_db(db, named, BackupName::Exactly);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, named);
  EXPECT_EQ(test::query_text(named, "SELECT chart_hash FROM Scores"), "kept");
  // Listed while db is still open: the backup has to be one complete file by then, with no journal
  // or unfinished copy beside it.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"velune.db", "mine.db"}));
}

}  // namespace
}  // namespace pelta
