// What the launchers' "Import again" (--skip-existing --remove-duplicates --backup) must never
// remove: a play it cannot prove to be a second copy. A full combo repeats across installations,
// player folders and copies of a library; only a copy with the time its score file has now is
// provably one. Each case imports as a player with two computers or two player folders would,
// changes what they change, runs the returning command twice, and checks that every row stays
// and what the run said.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullCombo = "normal,normal,normal,on,on,on=10000000,0,0,100\n";
constexpr const char* kOtherPlay = "normal,normal,normal,on,on,on=9000000,1,0,90\n";
constexpr std::int64_t kJanuary = 1704067200;
constexpr std::int64_t kMarch = 1709251200;

struct Player {
  TempDir dir;
  std::string db = dir.str() + "/velune.db";
  Player() { make_velune_db(db); }
  std::string at(const std::string& below) const { return dir.str() + "/" + below; }
  // A score file below the installation root's score folder, with its chart (the same bytes in
  // every installation and pack) at the last three components below songs.
  void score(const std::string& root, const std::string& below, const std::string& lines,
             std::int64_t time) const {
    std::size_t at = below.size();
    for (int i = 0; i < 3; ++i) at = below.rfind('/', at - 1);
    dir.write(root + "/songs/" + below.substr(at + 1) + ".ptc", "the chart");
    set_modification_time(dir.write(root + "/score/" + below + ".pts", lines), time, 0);
  }
  ProgramResult run(const std::string& root, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--pelta", at(root), "--db", db, "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program({.args = args});
  }
  void import(const std::string& root) const {
    const ProgramResult r = run(root);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
};

struct Case {
  const char* what;
  // Makes the installations, imports them and changes them as the player did; false when this
  // system cannot make the change (a link without the right to make one).
  std::function<bool(Player&)> before;
  const char* root;      // the installation the returning command imports
  std::size_t inserted;  // rows the returning command adds
  std::string said;      // the lines after the failure list, {root} the installation's path
};

std::vector<Case> cases() {
  return {
      {"two installations, the returning command on the one played first",
       [](Player& p) {
         p.score("a", "p/s/c", kFullCombo, kJanuary);
         p.score("b", "p/s/c", kFullCombo, kMarch);
         p.import("a");
         p.import("b");
         return true;
       },
       "a", 0, "Removed 0 duplicate rows.\n"},
      {"two installations, the returning command on the one played last",
       [](Player& p) {
         p.score("a", "p/s/c", kFullCombo, kJanuary);
         p.score("b", "p/s/c", kFullCombo, kMarch);
         p.import("a");
         p.import("b");
         return true;
       },
       "b", 0,
       "Removed 0 duplicate rows.\nLeft 1 older copy in place: it may be another "
       "installation's play; --remove-older-copies removes it.\n"},
      {"a player folder removed",
       [](Player& p) {
         p.score("i", "player1/p/s/c", kFullCombo, kMarch);
         p.score("i", "player2/p/s/c", std::string(kFullCombo) + kOtherPlay, kJanuary);
         p.import("i");
         fs::remove_all(p.at("i/score/player2"));
         return true;
       },
       "i", 0,
       "Removed 0 duplicate rows.\nLeft 1 older copy in place: it may be another "
       "installation's play; --remove-older-copies removes it.\n"},
      {"a copy of part of the library",
       [](Player& p) {
         p.score("i", "p1/s/c", kFullCombo, kMarch);
         p.score("i", "p2/s/c", kFullCombo, kJanuary);
         p.import("i");
         fs::create_directories(p.at("copy/score"));
         fs::create_directories(p.at("copy/songs"));
         const auto keep = fs::copy_options::recursive;
         fs::copy(p.at("i/score/p2"), p.at("copy/score/p2"), keep);
         fs::copy(p.at("i/songs/p2"), p.at("copy/songs/p2"), keep);
         set_modification_time(p.at("copy/score/p2/s/c.pts"), kJanuary, 0);
         return true;
       },
       "copy", 0, "Removed 0 duplicate rows.\n"},
      {"a player folder moved behind a link",
       [](Player& p) {
         p.score("i", "player1/p/s/c", kFullCombo, kMarch);
         p.score("i", "player2/p/s/c", kFullCombo, kJanuary);
         p.import("i");
         fs::rename(p.at("i/score/player2"), p.at("other disk"));
         return make_symlink(p.at("other disk"), p.at("i/score/player2"));
       },
       "i", 0,
       // Read, never imported: the play behind the link is the library's.
       "The importer did not follow the following links below the score folder:\n"
       "not followed: it is a link {root}" +
           native("/score/player2") + "\nRemoved 0 duplicate rows.\n"},
      {"a file that held one play twice, rewritten with it once and a new play",
       [](Player& p) {
         p.score("i", "p/s/c", std::string(kFullCombo) + kFullCombo, kJanuary);
         p.import("i");
         p.score("i", "p/s/c", std::string(kFullCombo) + kOtherPlay, kMarch);
         return true;
       },
       "i", 1,
       "Removed 0 duplicate rows.\nLeft 1 older copy in place: it may be another "
       "installation's play; --remove-older-copies removes it.\n"},
  };
}

TEST(OtherPlaysTest, TheReturningCommandRemovesNoPlayItCannotProveACopy) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Player p;
    if (!c.before(p)) continue;  // no link can be made here
    const std::vector<std::string> before = score_rows(p.db);
    const std::vector<std::string> returning = {"--skip-existing", "--remove-duplicates",
                                                "--backup=" + p.at("backup.db")};
    ProgramResult r = p.run(c.root, returning);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string said = c.said;
    if (const std::size_t at = said.find("{root}"); at != std::string::npos)
      said.replace(at, 6, p.at(c.root));
    EXPECT_NE(r.out.find("The importer was unable to open the following charts:\n" + said),
              std::string::npos)
        << r.out;
    std::vector<std::string> rows = score_rows(p.db);
    ASSERT_EQ(rows.size(), before.size() + c.inserted);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + before.size()), before);

    // Run again, as a player does after the next session: still nothing goes.
    fs::remove(p.at("backup.db"));
    r = p.run(c.root, returning);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(score_rows(p.db), rows);
  }
}

// Made twice without playing in between, an import is always repaired, in every one of those
// libraries: of each of its rows one copy stays, the first, or none when the database held that
// row already (the same values at the same time) before.
TEST(OtherPlaysTest, AnImportMadeTwiceIsRepairedWhateverElseTheDatabaseHolds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    Player p;
    if (!c.before(p)) continue;
    std::vector<std::string> expected = score_rows(p.db);
    std::vector<std::string> held = expected;
    ASSERT_NO_FATAL_FAILURE(p.import(c.root));
    const std::vector<std::string> once = score_rows(p.db);
    for (std::size_t i = expected.size(); i < once.size(); ++i) {
      if (auto same = std::ranges::find(held, once[i]); same != held.end()) {
        held.erase(same);
      } else {
        expected.push_back(once[i]);
      }
    }
    ASSERT_NO_FATAL_FAILURE(p.import(c.root));
    const std::size_t twice = score_rows(p.db).size();
    const ProgramResult r = p.run(c.root, {"--remove-duplicates", "--backup=" + p.at("b.db")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(
        r.out.find("\nRemoved " + std::to_string(twice - expected.size()) + " duplicate rows"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(score_rows(p.db), expected);
  }
}

// Whatever lies behind a link below the score folder is not read; where counts are asked for, or
// rows may go, the run says so, and the report has a record of each such link. The run without
// options says nothing of it.
TEST(OtherPlaysTest, ALinkBelowTheScoreFolderIsNamedWhereCountsAreAskedFor) {
  Player p;
  p.score("i", "player1/p/s/c", kFullCombo, kMarch);
  p.score("elsewhere", "player2/p/s/c", kFullCombo, kJanuary);
  if (!make_symlink(p.at("elsewhere/score/player2"), p.at("i/score/player2")))
    GTEST_SKIP() << "no link can be made here";
  const std::string link = p.at("i") + native("/score/player2");
  const std::string named =
      "The importer did not follow the following links below the score folder:\n"
      "not followed: it is a link " +
      link + "\n";

  const ProgramResult plain = run_program({.args = {}, .input = answers(p.at("i"), p.db)});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("link"), std::string::npos) << plain.out;

  const std::string report = p.at("report.csv");
  const ProgramResult dry = p.run("i", {"--dry-run", "--report", report});
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.out.find("charts:\n" + named + "\nNo problems found"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("\n  Links not followed:"), std::string::npos) << dry.out;
  EXPECT_TRUE(
      read_file(report).ends_with(link + ",,,,,,not followed,not followed: it is a link\r\n"))
      << read_file(report);

  const ProgramResult summary = p.run("i", {"--skip-existing", "--summary"});
  EXPECT_EQ(summary.exit_status, 0) << summary.err;
  EXPECT_NE(summary.out.find("charts:\n" + named + "\nSummary:\n"), std::string::npos)
      << summary.out;
}

}  // namespace
}  // namespace pelta::test
