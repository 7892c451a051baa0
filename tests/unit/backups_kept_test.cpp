/*
 * Checks which old backups are chosen for removal, how unfinished copies are recognized by name,
 * and when the platform layer may delete a file. The choice and name tests are tables of plain
 * strings and touch no disk. The others work on real files in a fresh folder, where open handles,
 * held files and SQLite's own writes decide the outcome. Together they guard one rule: a file goes
 * only when its name, its bytes or its being unused allow it.
 */
#include "backups_kept.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/platform.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kPrefix = "velune.backup-";

// One row of the table below. kept and removed are compared as vectors, so their order counts as
// well as their content. A file that is no backup of the program's own is expected in neither
// list.
struct ChoiceCase {
  std::string what;
  std::vector<FileBeside> files;
  std::string made;
  std::size_t keep;
  std::vector<std::string> kept;     // newest first
  std::vector<std::string> removed;  // newest first
};

// Shorthand for a file whose content is an SQLite database; rows that need the opposite write the
// pair out with false.
FileBeside db(std::string name) { return {std::move(name), true}; }

// Which default backups go: the newest by the time in the name, then the number, the one just
// made always among those kept; nothing that is not one of them.
TEST(BackupsToRemoveTest, TheNewestStayTheMadeOneAlwaysAndNothingElseGoes) {
  // b, b2 and b10 share one second and differ only in their number. As plain text "-10" would sort
  // before "-2", so these names show whether numbers are compared as numbers.
  const std::string a = "velune.backup-20260101T000000Z.db";
  const std::string b = "velune.backup-20260102T000000Z.db";
  const std::string b2 = "velune.backup-20260102T000000Z-2.db";
  const std::string b10 = "velune.backup-20260102T000000Z-10.db";
  const std::string c = "velune.backup-20260103T120000Z.db";
  const std::string future = "velune.backup-20991231T235959Z.db";
  // The made backup uses up one of the places. With a made, keep 1 and two later files, a takes
  // the only place and both later ones go; with b made and keep 2, future and b fill the places
  // and a goes. A keep of 0 means no limit, not that nothing is kept.
  const std::vector<ChoiceCase> cases = {
      {"fewer than kept", {db(a), db(b)}, b, 5, {b, a}, {}},
      {"exactly as many as kept", {db(a), db(b), db(c)}, c, 3, {c, b, a}, {}},
      {"the oldest go", {db(a), db(b), db(c)}, c, 2, {c, b}, {a}},
      {"one kept: only the one made", {db(a), db(b), db(c)}, c, 1, {c}, {b, a}},
      {"0 keeps all", {db(a), db(b), db(c)}, c, 0, {c, b, a}, {}},
      {"numbers count within a second, 10 after 2",
       {db(b10), db(b), db(b2), db(a)},
       b10,
       2,
       {b10, b2},
       {b, a}},
      {"a backup dated later than the one made (a clock set wrong) stays with it",
       {db(a), db(b), db(future)},
       b,
       2,
       {future, b},
       {a}},
      {"the one made stays even when later ones fill every place",
       {db(a), db(b), db(future)},
       a,
       1,
       {a},
       {future, b}},
      {"files that are no SQLite database stay and do not count",
       {{a, false}, db(b), {c, false}},
       b,
       1,
       {b},
       {}},
      {"names that are not the program's own stay",
       {db("velune.backup-20260101T000000Z-1.db"),    // never numbered 1
        db("velune.backup-20260101T000000Z-02.db"),   // nor with a leading zero
        db("velune.backup-2026010T000000Z.db"),       // a digit short
        db("velune.backup-20260101T000000.db"),       // no Z
        db("velune.backup-20260101T000000Z.db.bak"),  // another extension
        db("velune.backup-20260101T000000Z-x.db"), db("Velune.backup-20260101T000000Z.db"),
        db("other.backup-20260101T000000Z.db"), db("velune.old.backup-20260101T000000Z.db"),
        db("velune.backup-20260101T000000Z.db.incomplete-0123abcd"), db(b)},
       b,
       1,
       {b},
       {}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The final false asks for an exact match of the prefix's case, which is why
    // "Velune.backup-..." is expected to stay.
    const BackupChoice choice = backups_to_remove(kPrefix, c.files, c.made, c.keep, false);
    EXPECT_EQ(choice.kept, c.kept);
    EXPECT_EQ(choice.removed, c.removed);
  }
}

// The same two files are judged twice, with only the last argument changed. With keep 1 the made
// backup holds the single place, so the upper-case one is removed if it counts as a backup and
// left alone if it does not.
TEST(BackupsToRemoveTest, WindowsNamesMatchThePrefixInEitherCase) {
  const std::vector<FileBeside> files = {db("VELUNE.backup-20260101T000000Z.db"),
                                         db("velune.backup-20260102T000000Z.db")};
  const BackupChoice on_windows =
      backups_to_remove(kPrefix, files, "velune.backup-20260102T000000Z.db", 1, true);
  // The name comes back in the spelling found in the folder, not in that of the prefix.
  EXPECT_EQ(on_windows.removed, std::vector<std::string>{"VELUNE.backup-20260101T000000Z.db"});
  const BackupChoice elsewhere =
      backups_to_remove(kPrefix, files, "velune.backup-20260102T000000Z.db", 1, false);
  EXPECT_TRUE(elsewhere.removed.empty());
}

// A leftover is the backup's name, ".incomplete-" and exactly eight lower-case hexadecimal digits,
// optionally followed by -journal, -wal or -shm. For a companion, copy still names the unfinished
// copy it belongs to and is_copy is false. Seven or nine digits, another ending or an empty backup
// name give nullopt, so such files are not taken for leftovers.
TEST(LeftoverNameTest, TheCopyAndItsCompanionsAreKnownByTheirNames) {
  struct Case {
    std::string name;
    std::optional<LeftoverName> left;
  };
  const std::string copy = "velune.backup-20260101T000000Z.db.incomplete-0123abcd";
  const std::vector<Case> cases = {
      {copy, LeftoverName{"velune.backup-20260101T000000Z.db", copy, true}},
      {copy + "-journal", LeftoverName{"velune.backup-20260101T000000Z.db", copy, false}},
      {copy + "-wal", LeftoverName{"velune.backup-20260101T000000Z.db", copy, false}},
      {copy + "-shm", LeftoverName{"velune.backup-20260101T000000Z.db", copy, false}},
      {"copy.db.incomplete-ffffffff", LeftoverName{"copy.db", "copy.db.incomplete-ffffffff", true}},
      {"copy.db.incomplete-0123ABCD", std::nullopt},  // the program writes lower case
      {"copy.db.incomplete-0123abc", std::nullopt},
      {"copy.db.incomplete-0123abcde", std::nullopt},
      {"copy.db.incomplete-0123abcd-mj01", std::nullopt},
      {"copy.db.incomplete-0123abcd.txt", std::nullopt},
      {".incomplete-0123abcd", std::nullopt},
      {"copy.db", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LeftoverName> left = leftover_name(c.name);
    // An ASSERT, because the fields below may be read only when both sides hold a value; the
    // continue then skips names that are rightly no leftover.
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (!left) continue;
    EXPECT_EQ(left->backup, c.left->backup);
    EXPECT_EQ(left->copy, c.left->copy);
    EXPECT_EQ(left->is_copy, c.left->is_copy);
  }
}

// Copies the database at from into a new file at to with SQLite's online backup, as the program
// copies one.
void sqlite_backup(const std::string& from, const std::string& to) {
  sqlite3* source = nullptr;
  sqlite3* copy = nullptr;
  // ASSERT_EQ returns from this helper only, so the calling test goes on after a failure here. It
  // also requires the helper to return void.
  ASSERT_EQ(sqlite3_open(from.c_str(), &source), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(to.c_str(), &copy), SQLITE_OK);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  // -1 copies all remaining pages in one step, so anything but SQLITE_DONE means an incomplete
  // copy.
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  // The backup object uses both connections, so it is finished before either is closed.
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
  sqlite3_close(copy);
  sqlite3_close(source);
}

// A backup of a database with nothing in it is known by its bytes: it may go with the empty
// database it was made of. Anything with a table, an index or more pages is somebody's data.
TEST(EmptyDatabaseTest, OnlyTheOnePageOfAnEmptySchemaCounts) {
  // Each case holds the bytes of a file, not its path, since is_empty_database judges bytes alone.
  // Real files made by SQLite provide most of them, so the test follows what the library actually
  // writes.
  TempDir dir;
  const std::string empty = dir.write("empty.db", "");
  struct Case {
    std::string what;
    std::string file;
    bool empty;
  };
  std::vector<Case> cases;
  for (int page : {512, 4096, 65536}) {
    const std::string source = dir.str() + "/source-" + std::to_string(page) + ".db";
    test::exec_sql(source, "PRAGMA page_size=" + std::to_string(page));
    const std::string copy = dir.str() + "/copy-" + std::to_string(page) + ".db";
    sqlite_backup(source, copy);
    cases.push_back({"a backup of an empty database, pages of " + std::to_string(page),
                     test::read_file(copy), true});
  }
  const std::string copy = dir.str() + "/copy-of-nothing.db";
  // SQLite takes a file of no bytes as an empty database, and its backup counts as empty. The
  // bytes of such a file themselves do not, as the "no bytes" case below shows.
  sqlite_backup(empty, copy);
  cases.push_back({"a backup of a file of no bytes", test::read_file(copy), true});
  const std::string tabled = dir.str() + "/tabled.db";
  test::exec_sql(tabled, "CREATE TABLE t(x)");
  cases.push_back({"a table", test::read_file(tabled), false});
  const std::string dropped = dir.str() + "/dropped.db";
  // The 9000-byte blob does not fit on one page of the default size. Dropping the table moves its
  // pages to the free list without shrinking the file, so the schema is empty again but the file
  // is still longer than one page.
  test::exec_sql(dropped,
                 "CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(9000)); DROP TABLE t");
  cases.push_back({"a table dropped again: more than one page", test::read_file(dropped), false});
  const std::string velune = dir.str() + "/velune.db";
  test::make_velune_db(velune);
  cases.push_back({"a Velune database", test::read_file(velune), false});
  cases.push_back({"no bytes", "", false});
  // As long as a common page, but without SQLite's header: the right size alone is not enough.
  cases.push_back({"text", std::string(4096, 'x'), false});
  // Starts from a case that does count, so the one missing byte is the only reason for the
  // refusal.
  std::string cut = cases.front().file;
  cut.pop_back();
  cases.push_back({"a page cut short", cut, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_empty_database(c.file), c.empty);
  }
}

// Gives bare names as a set, so that a whole folder can be compared at once, whatever order it is
// listed in.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// A file another handle of which is open stays; so does one whose bytes say no; the others go.
TEST(RemoveIfUnusedTest, AFileGoesOnlyWhenNothingElseHasItOpenAndItsBytesSaySo) {
  // dir is declared first so that it is destroyed last, after the handles opened in the test. An
  // open handle can keep Windows from removing the folder.
  TempDir dir;
  // Asking for one byte is enough for this check: an empty view can then only come from an empty
  // file.
  const auto empty_only = [](std::string_view bytes) { return bytes.empty(); };
  const std::string empty = dir.write("empty.db", "");
  const std::string full = dir.write("full.db", "something");
  {
    // Held open the way another program would hold it.
    std::expected<platform::File, IoError> other = platform::open_for_reading(empty);
    // The bytes of this file would allow its removal, so InUse can only come from the other
    // handle. That handle is closed at the end of the block, which lets the later attempt on the
    // same file succeed.
    ASSERT_TRUE(other.has_value());
    std::expected<platform::UnusedRemoval, IoError> removed =
        platform::remove_if_unused(empty, 1, empty_only);
    ASSERT_TRUE(removed.has_value()) << removed.error().describe();
    EXPECT_EQ(*removed, platform::UnusedRemoval::InUse);
    EXPECT_TRUE(fs::exists(empty));
  }
  std::expected<platform::UnusedRemoval, IoError> removed =
      platform::remove_if_unused(full, 1, empty_only);
  ASSERT_TRUE(removed.has_value()) << removed.error().describe();
  // Nobody holds this file, so the answer is Kept, not InUse: the check on its bytes refused.
  EXPECT_EQ(*removed, platform::UnusedRemoval::Kept);
  removed = platform::remove_if_unused(empty, 1, empty_only);
  ASSERT_TRUE(removed.has_value()) << removed.error().describe();
  EXPECT_EQ(*removed, platform::UnusedRemoval::Removed);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"full.db"});
  // The bytes it is judged by are those at its start, as many as asked for.
  std::string seen;
  // Four bytes of "something" are asked for, so the check sees "some". They are copied into a
  // string to outlast the call, and returning false leaves the file in place.
  removed = platform::remove_if_unused(full, 4, [&](std::string_view bytes) {
    seen = bytes;
    return false;
  });
  EXPECT_EQ(seen, "some");
}

#ifndef _WIN32
TEST(RemoveIfUnusedTest, ALinkIsNeverFollowed) {
  TempDir dir;
  const std::string target = dir.write("target.db", "");
  const std::string link = dir.str() + "/link.db";
  ASSERT_TRUE(test::make_symlink(target, link));
  std::expected<platform::UnusedRemoval, IoError> removed =
      platform::remove_if_unused(link, 1, [](std::string_view) { return true; });
  // The check accepts everything, so only the link itself can be the reason for Kept. Both the
  // link and its empty target have to survive.
  ASSERT_TRUE(removed.has_value()) << removed.error().describe();
  EXPECT_EQ(*removed, platform::UnusedRemoval::Kept);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));
}
#endif

// A copy whose writer holds it stays, with what SQLite made beside it; once the writer lets go
// (or dies), it goes with them. The writer's own work on the file is not hindered meanwhile.
TEST(HeldFileTest, AHeldFileStaysUntilItsWriterLetsGo) {
  // Follows one copy through its life: created and held, written by SQLite, refused to a remover,
  // released and finally removed with its companions. The steps build on each other, so their
  // order matters.
  TempDir dir;
  const std::string copy = dir.str() + "/copy.db.incomplete-0123abcd";
  const std::vector<std::string> companions = {copy + "-journal", copy + "-wal"};
  // An optional, so that the test can let go of the file at a chosen point with reset while the
  // rest of it goes on.
  std::optional<platform::HeldFile> held;
  {
    std::expected<platform::HeldFile, IoError> created = platform::create_held_file(copy);
    ASSERT_TRUE(created.has_value()) << created.error().describe();
    // Moved out of created, which ends with this block; the hold has to last beyond it.
    held.emplace(std::move(*created));
  }
  // SQLite writes the held file as usual.
  test::exec_sql(copy, "CREATE TABLE t(x)");
  // Written only after exec_sql has closed the database, because SQLite uses and deletes a journal
  // of this very name for its own commit. The -wal companion is never made, so its absence must
  // not count as an error.
  test::write_file(companions[0], "journal");
  std::expected<bool, IoError> removed = platform::remove_if_not_held(copy, companions);
  ASSERT_TRUE(removed.has_value()) << removed.error().describe();
  // False is no failure: the call worked and found the file held. The journal must stay too, since
  // the writer may still need it.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"copy.db.incomplete-0123abcd",
                                                         "copy.db.incomplete-0123abcd-journal"}));
  // Not a second time either, nor while a remover looks.
  std::expected<platform::HeldFile, IoError> again = platform::create_held_file(copy);
  ASSERT_FALSE(again.has_value());
  // Creating is exclusive: an existing name is refused, never opened or emptied.
  EXPECT_EQ(again.error().kind(), IoError::Kind::AlreadyExists);

  // Stands for the writer finishing or dying; from here on nothing holds the copy.
  held.reset();
  removed = platform::remove_if_not_held(copy, companions);
  ASSERT_TRUE(removed.has_value()) << removed.error().describe();
  EXPECT_TRUE(*removed);
  // An empty folder shows that the journal went along with the copy.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Gone already: nothing to do.
  removed = platform::remove_if_not_held(copy, companions);
  ASSERT_TRUE(removed.has_value());
  // True means that the copy is no longer there, whoever removed it, so a repeated cleanup
  // succeeds.
  EXPECT_TRUE(*removed);
}

// The hold belongs to the file, not to its name. A finished copy can therefore be given its final
// name without a moment in which a remover could take it.
TEST(HeldFileTest, TheWriterRenamesItsHeldFileAndItStaysHeldUnderTheNewName) {
  TempDir dir;
  const std::string copy = dir.str() + "/copy.db.incomplete-0123abcd";
  const std::string named = dir.str() + "/copy.db";
  std::expected<platform::HeldFile, IoError> held = platform::create_held_file(copy);
  ASSERT_TRUE(held.has_value()) << held.error().describe();
  ASSERT_TRUE(platform::rename_without_replacing(copy, named).has_value());
  // held is still alive here and is destroyed before dir, so the file is free again when the
  // folder is cleaned up.
  std::expected<bool, IoError> removed = platform::remove_if_not_held(named, {});
  ASSERT_TRUE(removed.has_value()) << removed.error().describe();
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(fs::exists(named));
}

TEST(ListFolderTest, EveryNameWithItsKind) {
  TempDir dir;
  dir.write("a.db", "");
  dir.mkdir("sub");
  std::expected<std::vector<platform::FolderEntry>, IoError> listed =
      platform::list_folder(dir.str());
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  // Name and kind are compared as pairs in a set, as the listing has no promised order. Equality
  // also rules out extra entries such as "." and "..".
  std::set<std::pair<std::string, platform::EntryKind>> entries;
  for (const platform::FolderEntry& entry : *listed) entries.insert({entry.name, entry.kind});
  EXPECT_EQ(entries,
            (std::set<std::pair<std::string, platform::EntryKind>>{
                {"a.db", platform::EntryKind::File}, {"sub", platform::EntryKind::Folder}}));
  // A missing folder is an error, so it can be told apart from an empty one.
  EXPECT_FALSE(platform::list_folder(dir.str() + "/missing").has_value());
}

}  // namespace
}  // namespace pelta
