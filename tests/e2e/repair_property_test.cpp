// The repair (--skip-existing --remove-duplicates) over random libraries imported once or twice,
// then changed as players change them: charts deleted, charts that become links to nothing,
// players' folders that can no longer be read. Whatever the second run could not see, the rows
// that stay include one import of every score file; and with nothing unseen, they are exactly one
// import of the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

#ifndef _WIN32
#include "fault_injection.hpp"
#endif
#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

// Few distinct chart contents and scores, so that the same chart sits in several packs and the
// same play in several score files.
constexpr const char* kChartContents[] = {"chart one", "chart two", "chart three"};
constexpr const char* kPlayers[] = {"alice", "bob", "carol"};

std::string random_line(std::mt19937& random) {
  const int score = 100 * static_cast<int>(random() % 3 + 1);
  const int miss = static_cast<int>(random() % 2);
  return "normal,normal,normal,on,on,on=" + std::to_string(score) + "," + std::to_string(miss) +
         ",0,80\n";
}

// Every row without its time (the repair compares rows without it), sorted.
std::vector<std::string> rows_without_time(const std::string& db) {
  std::vector<std::string> rows;
  for (const std::string& row : score_rows(db)) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t bar; (bar = row.find('|', from)) != std::string::npos; from = bar + 1)
      fields.push_back(row.substr(from, bar - from));
    fields.push_back(row.substr(from));
    fields.erase(fields.begin() + 7);
    std::string text;
    for (const std::string& field : fields) text += field + "|";
    rows.push_back(text);
  }
  std::ranges::sort(rows);
  return rows;
}

std::string count_in(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return "(none)";
  return m[1];
}

TEST(RepairPropertyTest, TheRowsThatStayIncludeOneImportOfEveryScoreFileTheRunCouldNotSee) {
#ifdef _WIN32
  GTEST_SKIP() << "dozens of runs per library: far too slow under Wine; the table of cases in "
                  "repair_safety_test runs there";
#endif
  std::size_t with_unseen = 0, removing = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempDir dir;
    const std::string root = dir.str() + "/pelta";
    const std::string db = dir.str() + "/velune.db";
    const std::string once = dir.str() + "/once.db";
    make_velune_db(db);
    make_velune_db(once);
    dir.mkdir("pelta/score");

    // A score file whose chart is missing from the start is unseen by every run.
    bool unseen = false;
    std::vector<std::string> charts;   // below songs/
    std::vector<std::string> players;  // folders below score/ that hold players' score files
    for (const char* pack : {"p1", "p2", "p3"})
      for (const char* song : {"s1", "s2"})
        for (const char* chart : {"normal", "hard"}) {
          if (random() % 4 == 0) continue;
          const std::string below = std::string(pack) + "/" + song + "/" + chart;
          charts.push_back(below);
          // A few charts are missing from the start.
          if (random() % 8 != 0) {
            dir.write("pelta/songs/" + below + ".ptc", kChartContents[random() % 3]);
          } else {
            unseen = true;
          }
          std::string lines;
          for (std::size_t n = random() % 3 + 1; n > 0; --n) lines += random_line(random);
          dir.write("pelta/score/" + below + ".pts", lines);
          if (random() % 3 == 0) {
            const std::string player = kPlayers[random() % 3];
            dir.write("pelta/score/" + player + "/" + below + ".pts", random_line(random));
            if (std::ranges::find(players, player) == players.end()) players.push_back(player);
          }
        }

    const auto run = [&](std::vector<std::string> more, const std::string& into,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
      std::vector<std::string> args = {"--pelta", root, "--db", into, "--no-wait", "--quiet"};
      args.insert(args.end(), more.begin(), more.end());
      return run_program({.args = args, .env = env});
    };
    // One import of the library as it is now; and the player's database, imported once or twice.
    ASSERT_EQ(run({}, once).exit_status, 0);
    const std::vector<std::string> one_import = rows_without_time(once);
    const int imports = static_cast<int>(random() % 2) + 1;
    for (int i = 0; i < imports; ++i) ASSERT_EQ(run({}, db).exit_status, 0);
    const std::vector<std::string> before = rows_without_time(db);

    // What the player changes before importing again.
    for (const std::string& below : charts) {
      const fs::path chart = dir.path() / "pelta/songs" / (below + ".ptc");
      if (!fs::exists(chart)) continue;
      const unsigned change = random() % 6;
      if (change == 0) {
        fs::remove(chart);
        unseen = true;
      } else if (change == 1) {
        fs::remove(chart);
        unseen = true;
        if (!make_symlink(chart.string() + ".gone", chart)) FAIL() << "no link made";
      }
    }
    std::vector<std::pair<std::string, std::string>> env;
#ifndef _WIN32
    std::vector<std::string> unreadable;
    for (const std::string& player : players)
      if (kPreloadWorks && random() % 3 == 0) unreadable.push_back("/score/" + player);
    if (!unreadable.empty()) {
      unseen = true;
      env = fault_environment(
          {.calls = "opendir", .paths = unreadable, .nth = 1, .error = EACCES, .for_good = true});
    }
#endif
    with_unseen += unseen;

    const std::vector<std::string> repair = {"--skip-existing", "--remove-duplicates",
                                             "--backup=" + dir.str() + "/backup.db"};
    std::vector<std::string> dry_args = {"--skip-existing", "--remove-duplicates", "--dry-run"};
    const ProgramResult dry = run(dry_args, db, env);
    ASSERT_TRUE(dry.exit_status == 0 || dry.exit_status == 1) << dry.err;
    const ProgramResult r = run(repair, db, env);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> after = rows_without_time(db);

    // Nothing but surplus goes: every row left was there before (the run inserts nothing new, as
    // no score file changed).
    EXPECT_TRUE(std::ranges::includes(before, after));
    // One import of every score file, seen or not, stays.
    EXPECT_TRUE(std::ranges::includes(after, one_import))
        << r.out << "\nbefore: " << before.size() << " rows, after: " << after.size()
        << ", one import: " << one_import.size();
    // With nothing unseen, nothing more stays either.
    if (!unseen) {
      EXPECT_EQ(after, one_import) << r.out;
    }
    // The dry run counted what the run removed.
    const std::string removed = count_in(r.out, "\nRemoved ([0-9,]+) duplicate rows?\\.\n");
    EXPECT_EQ(count_in(dry.out, "\nThe import would remove ([0-9,]+) duplicate rows?\\.\n"),
              removed)
        << dry.out;
    EXPECT_EQ(removed, std::to_string(before.size() - after.size()));
    removing += before.size() != after.size();
  }
  // The libraries exercised both sides: runs that could not see everything, and removals.
  EXPECT_GT(with_unseen, 5u);
  EXPECT_GT(removing, 5u);
  RecordProperty("libraries_with_unseen_score_files", static_cast<int>(with_unseen));
}

}  // namespace
}  // namespace pelta::test
