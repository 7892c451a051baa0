// The repair (--skip-existing --remove-duplicates) over random libraries imported once or twice,
// then changed as players change them: charts deleted, charts that become links to nothing,
// players' folders that can no longer be read. Whatever the second run could not see, the rows
// that stay include one import of every score file; and with nothing unseen, they are exactly one
// import of the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#ifndef _WIN32
#include "fault_injection.hpp"
#endif
#include "chart_identity.hpp"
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

// A player's life with two computers: one to three installations and player folders that share
// charts and identical lines (full combos above all), plays that rewrite score files, player
// folders removed or moved behind links, copies of part of a library with their times, charts
// deleted; Scores declared in one of several ways (text columns, no types, a column named rowid,
// a trigger that keeps some rows); and between them plain imports and the returning command,
// with and without --remove-older-copies. After every returning command:
//   - no row appears but the ones it inserted;
//   - a row that went has the chart and the values of a line of a score file the run saw, at a
//     time not later than the newest such file; with current times only, at the time of such a
//     file, and that line had more rows at that time than the library holds;
//   - every line the run saw keeps at least as many rows as the library holds it;
//   - the dry run before it counted what it removed, and it said what it removed.
// A plain import made twice without a change in between, followed by the returning command,
// leaves exactly the rows there were after the first of the two, when the database held no more
// rows of those lines at their times than the library before.

// A row as the invariants see it: its id, its chart and values, and its time, read through
// SQLite's own conversions so that every declaration of the table reads alike.
struct StoredRow {
  std::int64_t id;
  std::string line;
  std::int64_t time;
  bool operator==(const StoredRow&) const = default;
};

void PrintTo(const StoredRow& row, std::ostream* out) {
  *out << row.id << " " << row.line << " at " << row.time;
}

struct Schema {
  const char* what;
  std::string sql;
  const char* id;  // the name that reads the row ids
};

std::vector<Schema> schemas() {
  return {
      {"as Velune declares it", kScoresSchema, "rowid"},
      {"score and timestamp as text",
       "CREATE TABLE Scores(score TEXT, crit INTEGER, near INTEGER, miss INTEGER, gauge REAL, "
       "gameflags INTEGER, replay TEXT, timestamp TEXT, chart_hash TEXT)",
       "rowid"},
      {"every column text",
       "CREATE TABLE Scores(score TEXT, crit TEXT, near TEXT, miss TEXT, gauge TEXT, "
       "gameflags TEXT, replay TEXT, timestamp TEXT, chart_hash TEXT)",
       "rowid"},
      {"no declared types",
       "CREATE TABLE Scores(score, crit, near, miss, gauge, gameflags, replay, timestamp, "
       "chart_hash)",
       "rowid"},
      {"a column named rowid",
       "CREATE TABLE Scores(rowid TEXT DEFAULT 'x', score INTEGER, crit INTEGER, near INTEGER, "
       "miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER, "
       "chart_hash TEXT)",
       "oid"},
      {"a trigger that keeps the full combos",
       std::string(kScoresSchema) +
           ";CREATE TRIGGER keep BEFORE DELETE ON Scores WHEN CAST(old.score AS INTEGER)=10000000 "
           "BEGIN SELECT RAISE(IGNORE); END",
       "rowid"},
  };
}

std::vector<StoredRow> stored_rows(const std::string& db, const std::string& id) {
  const std::string text = query_text(
      db,
      "SELECT group_concat(r, char(10)) FROM (SELECT " + id +
          "||'|'||chart_hash||'|'||CAST(score AS INTEGER)||'|'||CAST(miss AS INTEGER)||'|'||"
          "CAST(round(CAST(gauge AS REAL)*1000) AS INTEGER)||'|'||CAST(timestamp AS INTEGER) AS r "
          "FROM Scores ORDER BY " +
          id + ")");
  std::vector<StoredRow> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) {
    const std::size_t first = row.find('|'), last = row.rfind('|');
    rows.push_back(StoredRow{std::stoll(row.substr(0, first)),
                             row.substr(first + 1, last - first - 1),
                             std::stoll(row.substr(last + 1))});
  }
  return rows;
}

// What the run at root sees: per line (chart and values), the times of the score files that hold
// it, once per holding; every score file below score (links not followed) whose chart opens.
using Library = std::map<std::string, std::vector<std::int64_t>>;

Library seen_library(const fs::path& root) {
  Library seen;
  if (!fs::is_directory(root / "score")) return seen;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "score")) {
    if (e.is_symlink() || !e.is_regular_file() || e.path().extension() != ".pts") continue;
    std::vector<std::string> parts;
    for (const fs::path& part : fs::relative(e.path(), root / "score"))
      parts.push_back(part.string());
    if (parts.size() < 3) continue;
    fs::path chart = root / "songs";
    for (std::size_t i = parts.size() - 3; i + 1 < parts.size(); ++i) chart /= parts[i];
    chart /= parts.back().substr(0, parts.back().size() - 4) + ".ptc";
    if (!fs::is_regular_file(chart)) continue;
    const std::string bytes = read_file(chart);
    const std::string hash = chart_hash_of_bytes(bytes);
    const std::int64_t time = std::chrono::floor<std::chrono::seconds>(
                                  std::chrono::file_clock::to_sys(fs::last_write_time(e.path())))
                                  .time_since_epoch()
                                  .count();
    std::istringstream in(read_file(e.path()));
    for (std::string text; std::getline(in, text);) {
      // normal,normal,normal,on,on,on=SCORE,MISSES,0,GAUGE
      std::istringstream fields(text.substr(text.find('=') + 1));
      std::string score, misses, zero, gauge;
      std::getline(fields, score, ',');
      std::getline(fields, misses, ',');
      std::getline(fields, zero, ',');
      std::getline(fields, gauge, ',');
      // The gauge in thousandths, as the stored rows are read.
      seen[hash + "|" + score + "|" + (std::stoi(misses) < 2 ? "1" : "0") + "|" +
           std::to_string(std::lround(std::stod(gauge) * 10))]
          .push_back(time);
    }
  }
  return seen;
}

std::size_t count_at(const std::vector<std::int64_t>& times, std::int64_t time) {
  return static_cast<std::size_t>(std::ranges::count(times, time));
}

constexpr const char* kLines[] = {
    "normal,normal,normal,on,on,on=10000000,0,0,100\n",  // a full combo, the most common
    "normal,normal,normal,on,on,on=10000000,0,0,100\n",
    "normal,normal,normal,on,on,on=10000000,0,0,100\n",
    "normal,normal,normal,on,on,on=9876543,1,0,95.5\n",
    "normal,normal,normal,on,on,on=9000000,3,0,80\n",
};
constexpr const char* kCharts[] = {"the first chart", "the second chart"};

struct World {
  TempDir dir;
  std::string db = dir.str() + "/velune.db";
  std::vector<std::string> installations;  // folders below dir
  std::int64_t clock = 1700000000;         // the time of the next score file written
  std::mt19937& random;
  explicit World(std::mt19937& r) : random(r) {}

  std::int64_t next_time() { return clock += 1000 + static_cast<std::int64_t>(random() % 1000); }
  std::string pick(const std::vector<std::string>& from) { return from[random() % from.size()]; }
  std::string lines() {
    std::string text;
    for (std::size_t n = random() % 3 + 1; n > 0; --n) text += kLines[random() % 5];
    return text;
  }
  void write_score(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
    set_modification_time(file, next_time(), 0);
  }
  void make_installation(const std::string& name) {
    installations.push_back(name);
    fs::create_directories(dir.path() / name / "score");
    for (const char* pack : {"p1", "p2"})
      for (const char* song : {"s1", "s2"}) {
        if (random() % 3 == 0) continue;
        const std::string below = std::string(pack) + "/" + song + "/normal";
        dir.write(name + "/songs/" + below + ".ptc", kCharts[random() % 2]);
        write_score(dir.path() / name / "score" / (below + ".pts"), lines());
        if (random() % 2 == 0)
          write_score(dir.path() / name / "score" / ("player" + std::to_string(random() % 2)) /
                          (below + ".pts"),
                      lines());
      }
  }
  std::vector<fs::path> score_files(const std::string& installation) {
    std::vector<fs::path> files;
    const fs::path score = dir.path() / installation / "score";
    if (!fs::is_directory(score)) return files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(score))
      if (!e.is_symlink() && e.is_regular_file()) files.push_back(e.path());
    return files;
  }
  std::vector<fs::path> player_folders(const std::string& installation) {
    std::vector<fs::path> folders;
    for (const char* player : {"player0", "player1"}) {
      const fs::path folder = dir.path() / installation / "score" / player;
      if (fs::is_directory(folder) && !fs::is_symlink(folder)) folders.push_back(folder);
    }
    return folders;
  }
  ProgramResult run(const std::string& installation, std::vector<std::string> more) {
    std::vector<std::string> args = {
        "--pelta", (dir.path() / installation).string(), "--db", db, "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program({.args = args});
  }
};

std::string removed_in(const std::string& out, const std::string& before) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\n" + before + " ([0-9,]+) duplicate rows?\\.\n")))
    return "(none)";
  return m[1];
}

TEST(RepairPropertyTest, TheReturningCommandRemovesOnlyProvableCopiesAndRepairsADoubleImport) {
#ifdef _WIN32
  GTEST_SKIP() << "hundreds of runs: far too slow under Wine; other_plays_test runs there";
#endif
  std::size_t removals = 0, older_removals = 0, doubles = 0, kept_older = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed * 7919);
    World w(random);
    const std::vector<Schema> all = schemas();
    const Schema& schema = all[seed % all.size()];
    SCOPED_TRACE(schema.what);
    exec_sql(w.db, schema.sql);
    for (std::size_t n = random() % 3 + 1; n > 0; --n)
      w.make_installation("pc" + std::to_string(w.installations.size()));

    const auto returning = [&](const std::string& installation, bool older) {
      const Library seen = seen_library(w.dir.path() / installation);
      const std::vector<StoredRow> before = stored_rows(w.db, schema.id);
      std::vector<std::string> options = {"--skip-existing", "--remove-duplicates"};
      if (older) options.emplace_back("--remove-older-copies");
      options.emplace_back("--dry-run");
      const ProgramResult dry = w.run(installation, options);
      EXPECT_TRUE(dry.exit_status == 0 || dry.exit_status == 1) << dry.err;
      options.back() = "--backup=" + (w.dir.path() / "backup.db").string();
      fs::remove(w.dir.path() / "backup.db");
      const ProgramResult r = w.run(installation, options);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      const std::vector<StoredRow> after = stored_rows(w.db, schema.id);

      const std::int64_t last_before = before.empty() ? 0 : before.back().id;
      std::size_t removed = 0;
      for (const StoredRow& row : before) {
        if (std::ranges::find(after, row) != after.end()) continue;
        ++removed;
        SCOPED_TRACE("removed: " + row.line + " at " + std::to_string(row.time));
        const auto line = seen.find(row.line);
        ASSERT_NE(line, seen.end()) << "a row of no line the run saw went";
        const std::vector<std::int64_t>& times = line->second;
        EXPECT_LE(row.time, *std::ranges::max_element(times));
        if (!older) {
          ASSERT_GT(count_at(times, row.time), 0u) << "a row at no current time went";
          const auto at_time = std::ranges::count_if(before, [&](const StoredRow& other) {
            return other.line == row.line && other.time == row.time;
          });
          EXPECT_GT(static_cast<std::size_t>(at_time), count_at(times, row.time));
        } else if (count_at(times, row.time) == 0) {
          ++older_removals;
        }
      }
      for (const StoredRow& row : after) {
        if (row.id > last_before) continue;
        EXPECT_NE(std::ranges::find(before, row), before.end()) << "a row changed";
      }
      for (const auto& [line, times] : seen) {
        const auto rows = std::ranges::count(after, line, &StoredRow::line);
        EXPECT_GE(static_cast<std::size_t>(rows), times.size())
            << line << "\n"
            << [&] {
                 std::string all;
                 for (const StoredRow& row : after)
                   all += row.line + " " + std::to_string(row.time) + "\n";
                 return all + r.out;
               }();
      }
      // What went is what the run says went; what a trigger kept, it says stayed. The dry run
      // counts both, as it deletes nothing.
      const std::string said = removed_in(r.out, "Removed");
      EXPECT_EQ(said, std::to_string(removed)) << r.out;
      std::smatch stayed;
      const std::size_t kept =
          std::regex_search(r.out, stayed, std::regex("\n([0-9]+) duplicate rows? stayed: "))
              ? std::stoul(stayed[1])
              : 0;
      EXPECT_EQ(removed_in(dry.out, "The import would remove"), std::to_string(removed + kept))
          << dry.out << r.out;
      if (!older && r.out.contains("older cop")) ++kept_older;
      removals += removed > 0;
    };

    for (int step = 0; step < 7; ++step) {
      const std::string at = w.pick(w.installations);
      switch (random() % 8) {
        case 0:
        case 1: {  // an import made twice, then the returning command
          const std::vector<StoredRow> earlier = stored_rows(w.db, schema.id);
          const Library seen = seen_library(w.dir.path() / at);
          bool clean = true;
          for (const auto& [line, times] : seen)
            for (const std::int64_t time : times)
              clean = clean && static_cast<std::size_t>(
                                   std::ranges::count_if(earlier, [&](const StoredRow& row) {
                                     return row.line == line && row.time == time;
                                   })) <= count_at(times, time);
          ASSERT_EQ(w.run(at, {}).exit_status, 0);
          // What stays: the rows before, and of the first import the rows whose line and time
          // the database did not hold already.
          std::vector<StoredRow> expected = earlier, held = earlier;
          for (const StoredRow& row : stored_rows(w.db, schema.id)) {
            if (!expected.empty() && row.id <= expected.back().id) continue;
            const auto same = std::ranges::find_if(held, [&](const StoredRow& other) {
              return other.line == row.line && other.time == row.time;
            });
            if (same != held.end()) {
              held.erase(same);
            } else {
              expected.push_back(row);
            }
          }
          ASSERT_EQ(w.run(at, {}).exit_status, 0);
          const bool older = random() % 2 == 0;
          returning(at, older);
          if (clean && !older && !schema.sql.contains("TRIGGER")) {
            ++doubles;
            EXPECT_EQ(stored_rows(w.db, schema.id), expected)
                << "the double import was not repaired";
          }
          break;
        }
        case 2:
          ASSERT_EQ(w.run(at, {}).exit_status, 0);
          break;
        case 3:
          returning(at, random() % 3 == 0);
          break;
        case 4: {  // more play: a score file rewritten with one more line, or one fewer
          const std::vector<fs::path> files = w.score_files(at);
          if (files.empty()) break;
          const fs::path file = files[random() % files.size()];
          std::string text = read_file(file);
          if (random() % 2 == 0 || text.find('\n') + 1 == text.size()) {
            text += kLines[random() % 5];
          } else {
            text.erase(0, text.find('\n') + 1);
          }
          w.write_score(file, text);
          break;
        }
        case 5: {  // a player folder removed, or moved behind a link
          const std::vector<fs::path> folders = w.player_folders(at);
          if (folders.empty()) break;
          const fs::path folder = folders[random() % folders.size()];
          if (random() % 2 == 0) {
            fs::remove_all(folder);
          } else {
            const fs::path moved = w.dir.path() / ("moved" + std::to_string(step));
            fs::rename(folder, moved);
            ASSERT_TRUE(make_symlink(moved, folder));
          }
          break;
        }
        case 6: {  // a copy of one pack, with its times, as an installation of its own
          const std::string copy = "copy" + std::to_string(step);
          if (!fs::is_directory(w.dir.path() / at / "score" / "p1")) break;
          for (const char* part : {"score", "songs"}) {
            const fs::path from = w.dir.path() / at / part / "p1";
            if (!fs::is_directory(from)) continue;
            fs::create_directories(w.dir.path() / copy / part);
            fs::copy(from, w.dir.path() / copy / part / "p1",
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
          }
          for (const fs::path& file : w.score_files(copy)) {
            const fs::path original = w.dir.path() / at / fs::relative(file, w.dir.path() / copy);
            fs::last_write_time(file, fs::last_write_time(original));
          }
          w.installations.push_back(copy);
          break;
        }
        default: {  // a chart deleted
          const fs::path songs = w.dir.path() / at / "songs";
          if (!fs::is_directory(songs)) break;
          std::vector<fs::path> charts;
          for (const fs::directory_entry& e : fs::recursive_directory_iterator(songs))
            if (e.is_regular_file()) charts.push_back(e.path());
          if (!charts.empty()) fs::remove(charts[random() % charts.size()]);
          break;
        }
      }
    }
    // The last word is the returning command's, on every installation.
    for (const std::string& installation : std::vector<std::string>(w.installations))
      returning(installation, false);
  }
  // The libraries exercised every side: removals, older copies removed when asked and left
  // otherwise, and repaired double imports.
  EXPECT_GT(removals, 10u);
  EXPECT_GT(older_removals, 0u);
  EXPECT_GT(kept_older, 3u);
  EXPECT_GT(doubles, 5u);
}

}  // namespace
}  // namespace pelta::test
