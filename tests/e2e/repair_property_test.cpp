// The repair (--skip-existing --remove-duplicates) over random libraries imported once or twice,
// then changed as players change them: charts deleted, charts that become links to nothing,
// players' folders that can no longer be read. Whatever the second run could not see, the rows
// that stay include one import of every score file; and with nothing unseen, they are exactly one
// import of the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
// folders removed or moved behind links, copies of part of a library with their times, libraries
// that went through a ZIP archive or a FAT disk (times in 2-second steps, or an hour off), charts
// deleted; Scores declared in one of several ways (text columns, no types, a column named rowid,
// a trigger that keeps some rows), with or without columns of Velune's own, collations and a
// table that refers to Scores with any ON DELETE action; Velune commenting, rating and
// referring to rows, and storing chart hashes as its collations let it. Between them plain
// imports and the returning command, with and without --remove-older-copies. After every
// returning command:
//   - it ended well, never on a constraint, and no row appears but the ones it inserted;
//   - no row with Velune's data or a reference went, and no row of another table changed;
//   - a row that went has the chart and the values of a line of a score file the run saw, at a
//     time not later than the newest file that holds it (behind links too), within 2 seconds;
//     with current times only, within 2 seconds of such a file's time, where the library holds
//     fewer lines than there were rows near it;
//   - every line the run saw keeps at least as many rows as the library holds it, behind links
//     too;
//   - the dry run before it counted what it removed, and it said what it removed.
// A plain import made twice without a change in between, followed (after a 2-second rounding
// of the times, or none) by the returning command, leaves exactly the rows there were after the
// first of the two, when the database held no more rows of those lines near their times than
// the library before and no row of them holds Velune's data.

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

struct Column {
  const char* name;
  const char* type;
};

struct Schema {
  const char* what;
  std::vector<Column> columns;
  const char* id;          // the name that reads the row ids
  bool velunes = false;    // declared with id INTEGER PRIMARY KEY and a comment, as Velune does
  const char* after = "";  // statements after the table
};

std::vector<Column> typed_columns() {
  return {{"score", "INTEGER"}, {"crit", "INTEGER"},      {"near", "INTEGER"},
          {"miss", "INTEGER"},  {"gauge", "REAL"},        {"gameflags", "INTEGER"},
          {"replay", "TEXT"},   {"timestamp", "INTEGER"}, {"chart_hash", "TEXT"}};
}

std::vector<Schema> schemas() {
  return {
      {"as Velune declares it", typed_columns(), "rowid", true},
      {"score and timestamp as text",
       {{"score", "TEXT"},
        {"crit", "INTEGER"},
        {"near", "INTEGER"},
        {"miss", "INTEGER"},
        {"gauge", "REAL"},
        {"gameflags", "INTEGER"},
        {"replay", "TEXT"},
        {"timestamp", "TEXT"},
        {"chart_hash", "TEXT"}},
       "rowid"},
      {"every column text",
       {{"score", "TEXT"},
        {"crit", "TEXT"},
        {"near", "TEXT"},
        {"miss", "TEXT"},
        {"gauge", "TEXT"},
        {"gameflags", "TEXT"},
        {"replay", "TEXT"},
        {"timestamp", "TEXT"},
        {"chart_hash", "TEXT"}},
       "rowid"},
      {"no declared types",
       {{"score", ""},
        {"crit", ""},
        {"near", ""},
        {"miss", ""},
        {"gauge", ""},
        {"gameflags", ""},
        {"replay", ""},
        {"timestamp", ""},
        {"chart_hash", ""}},
       "rowid"},
      {"a column named rowid",
       [] {
         std::vector<Column> columns = {{"rowid", "TEXT DEFAULT 'x'"}};
         for (const Column& c : typed_columns()) columns.push_back(c);
         return columns;
       }(),
       "oid"},
      {"a trigger that keeps the full combos", typed_columns(), "rowid", true,
       "CREATE TRIGGER keep BEFORE DELETE ON Scores WHEN CAST(old.score AS INTEGER)=10000000 "
       "BEGIN SELECT RAISE(IGNORE); END"},
  };
}

// How a seed declares Scores beyond its schema: an id and a table that refers to it, Velune's
// own columns, and collations of the chart hash and the replay.
struct Declaration {
  const Schema& schema;
  bool ids;
  bool comment;
  bool stars;               // besides a time of Velune's with an expression for its default
  std::string refs_action;  // empty: no table refers to Scores
  std::string hash_collation;
  std::string replay_collation;

  std::string sql() const {
    std::string sql = "CREATE TABLE Scores(";
    if (ids) sql += "id INTEGER PRIMARY KEY, ";
    for (const Column& c : schema.columns) {
      sql += std::string(c.name) + (*c.type ? " " : "") + c.type;
      const std::string name = c.name;
      if (name == "chart_hash" && !hash_collation.empty()) sql += " COLLATE " + hash_collation;
      if (name == "replay" && !replay_collation.empty()) sql += " COLLATE " + replay_collation;
      sql += ", ";
    }
    if (comment) sql += "comment TEXT, ";
    if (stars) sql += "stars INTEGER DEFAULT 0, added TEXT DEFAULT CURRENT_TIMESTAMP, ";
    sql.resize(sql.size() - 2);
    sql += ")";
    if (*schema.after) sql += ";" + std::string(schema.after);
    if (!refs_action.empty())
      sql += ";CREATE TABLE Refs(score_id INTEGER DEFAULT NULL REFERENCES Scores(id) " +
             refs_action + ", n INTEGER)";
    return sql;
  }
  // The ids of the rows that hold Velune's data or that a row of Refs refers to.
  std::string protected_sql() const {
    std::string condition = "0";
    if (comment) condition += " OR comment IS NOT NULL";
    if (stars) condition += " OR stars<>0";
    if (!refs_action.empty()) condition += " OR id IN (SELECT score_id FROM Refs)";
    return std::string("SELECT group_concat(") + schema.id + ") FROM Scores WHERE " + condition;
  }
};

std::vector<StoredRow> stored_rows(const std::string& db, const std::string& id) {
  // The chart hash as its collations compare it: Velune may store it in capitals or with spaces
  // after it where they let it.
  const std::string text = query_text(
      db,
      "SELECT group_concat(r, char(10)) FROM (SELECT " + id +
          "||'|'||lower(rtrim(chart_hash,' '))||'|'||CAST(score AS INTEGER)||'|'||"
          "CAST(miss AS INTEGER)||'|'||"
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

// Per line (chart and values), the times of the score files that hold it, once per holding.
using Library = std::map<std::string, std::vector<std::int64_t>>;

// What the run at root sees: the score files below score whose chart opens (links not followed),
// and besides them the score files behind links below score (read, not imported).
struct Seen {
  Library imported;
  Library held;         // imported, and behind links
  bool unseen = false;  // a score file whose chart is missing: its rows count on any chart
};

void add_score_file(const fs::path& root, const fs::path& file, Library& into, bool& unseen) {
  std::vector<std::string> parts;
  for (const fs::path& part : file.lexically_relative(root / "score"))
    parts.push_back(part.string());
  if (parts.size() < 3) return;
  fs::path chart = root / "songs";
  for (std::size_t i = parts.size() - 3; i + 1 < parts.size(); ++i) chart /= parts[i];
  chart /= parts.back().substr(0, parts.back().size() - 4) + ".ptc";
  if (!fs::is_regular_file(chart)) {
    unseen = true;
    return;
  }
  const std::string hash = chart_hash_of_bytes(read_file(chart));
  const std::int64_t time = std::chrono::floor<std::chrono::seconds>(
                                std::chrono::file_clock::to_sys(fs::last_write_time(file)))
                                .time_since_epoch()
                                .count();
  std::istringstream in(read_file(file));
  for (std::string text; std::getline(in, text);) {
    // normal,normal,normal,on,on,on=SCORE,MISSES,0,GAUGE
    std::istringstream fields(text.substr(text.find('=') + 1));
    std::string score, misses, zero, gauge;
    std::getline(fields, score, ',');
    std::getline(fields, misses, ',');
    std::getline(fields, zero, ',');
    std::getline(fields, gauge, ',');
    // The gauge in thousandths, as the stored rows are read.
    into[hash + "|" + score + "|" + (std::stoi(misses) < 2 ? "1" : "0") + "|" +
         std::to_string(std::lround(std::stod(gauge) * 10))]
        .push_back(time);
  }
}

Seen seen_library(const fs::path& root) {
  Seen seen;
  if (!fs::is_directory(root / "score")) return seen;
  std::vector<fs::path> links;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "score")) {
    if (e.is_symlink()) {
      links.push_back(e.path());
    } else if (e.is_regular_file() && e.path().extension() == ".pts") {
      add_score_file(root, e.path(), seen.imported, seen.unseen);
    }
  }
  seen.held = seen.imported;
  for (const fs::path& link : links) {
    if (!fs::is_directory(link)) continue;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(link))
      if (!e.is_symlink() && e.is_regular_file() && e.path().extension() == ".pts")
        add_score_file(root, e.path(), seen.held, seen.unseen);
  }
  return seen;
}

std::size_t count_near(const std::vector<std::int64_t>& times, std::int64_t time,
                       std::int64_t within) {
  return static_cast<std::size_t>(
      std::ranges::count_if(times, [&](std::int64_t t) { return std::abs(t - time) <= within; }));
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
  // Every score file's time moved as a ZIP archive or a FAT disk moves it: to a 2-second step, by
  // one or two seconds either way, or by an hour (a FAT disk keeps local time).
  void move_times(const std::string& installation, bool whole_hours) {
    const unsigned how = random() % 6;
    for (const fs::path& file : score_files(installation)) {
      const std::int64_t time = std::chrono::floor<std::chrono::seconds>(
                                    std::chrono::file_clock::to_sys(fs::last_write_time(file)))
                                    .time_since_epoch()
                                    .count();
      constexpr std::int64_t kMoves[] = {0, -1, 1, -2, 2};
      std::int64_t moved = how == 0 ? time - (time & 1) : time + kMoves[how % 5];
      if (whole_hours) moved = time + (random() % 2 == 0 ? 3600 : -3600);
      set_modification_time(file, moved, 0);
    }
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

std::set<std::int64_t> ids_in(const std::string& list) {
  std::set<std::int64_t> ids;
  std::istringstream in(list);
  for (std::string id; std::getline(in, id, ',');) ids.insert(std::stoll(id));
  return ids;
}

TEST(RepairPropertyTest, TheReturningCommandRemovesOnlyProvableCopiesAndRepairsADoubleImport) {
#ifdef _WIN32
  GTEST_SKIP() << "hundreds of runs: far too slow under Wine; other_plays_test runs there";
#endif
  std::size_t removals = 0, older_removals = 0, doubles = 0, kept_older = 0, rounded_doubles = 0,
              protected_kept = 0, referring = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed * 7919);
    World w(random);
    const std::vector<Schema> all = schemas();
    const Schema& schema = all[seed % all.size()];
    constexpr const char* kActions[] = {"",
                                        "ON DELETE CASCADE",
                                        "ON DELETE SET NULL",
                                        "ON DELETE SET DEFAULT",
                                        "ON DELETE RESTRICT",
                                        "ON DELETE NO ACTION DEFERRABLE INITIALLY DEFERRED"};
    constexpr const char* kHashCollations[] = {"", "NOCASE", "RTRIM", "BINARY"};
    const bool ids = schema.velunes || random() % 2 == 0;
    const Declaration declared{schema,
                               ids,
                               schema.velunes || random() % 2 == 0,
                               random() % 2 == 0,
                               ids && random() % 3 != 0 ? kActions[random() % 6] : "",
                               kHashCollations[random() % 4],
                               random() % 2 == 0 ? "RTRIM" : ""};
    // ON DELETE with no action named: a plain foreign key.
    std::string sql = declared.sql();
    if (ids && !schema.velunes && declared.refs_action.empty() && random() % 2 == 0)
      sql += ";CREATE TABLE Refs(score_id INTEGER REFERENCES Scores(id), n INTEGER)";
    const bool refs = sql.contains("CREATE TABLE Refs");
    Declaration checked = declared;
    if (refs && checked.refs_action.empty()) checked.refs_action = "plain";
    SCOPED_TRACE(schema.what + std::string(": ") + sql);
    exec_sql(w.db, sql);
    referring += refs;
    for (std::size_t n = random() % 3 + 1; n > 0; --n)
      w.make_installation("pc" + std::to_string(w.installations.size()));

    std::string last_said;  // what the last returning command printed
    const auto returning = [&](const std::string& installation, bool older) {
      const Seen seen = seen_library(w.dir.path() / installation);
      const std::vector<StoredRow> before = stored_rows(w.db, schema.id);
      const std::set<std::int64_t> kept = ids_in(query_text(w.db, checked.protected_sql()));
      const std::string others_before =
          refs ? query_text(w.db, "SELECT group_concat(quote(score_id)||':'||n) FROM Refs") : "";
      std::vector<std::string> options = {"--skip-existing", "--remove-duplicates"};
      if (older) options.emplace_back("--remove-older-copies");
      options.emplace_back("--dry-run");
      const ProgramResult dry = w.run(installation, options);
      EXPECT_TRUE(dry.exit_status == 0 || dry.exit_status == 1) << dry.err;
      options.back() = "--backup=" + (w.dir.path() / "backup.db").string();
      fs::remove(w.dir.path() / "backup.db");
      const ProgramResult r = w.run(installation, options);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_FALSE(r.err.contains("constraint")) << r.err;
      const std::vector<StoredRow> after = stored_rows(w.db, schema.id);
      if (refs) {
        EXPECT_EQ(query_text(w.db, "SELECT group_concat(quote(score_id)||':'||n) FROM Refs"),
                  others_before)
            << "a row of another table changed";
      }

      const std::int64_t last_before = before.empty() ? 0 : before.back().id;
      std::size_t removed = 0;
      for (const StoredRow& row : before) {
        if (std::ranges::find(after, row) != after.end()) {
          if (kept.contains(row.id)) ++protected_kept;
          continue;
        }
        ++removed;
        SCOPED_TRACE("removed: " + row.line + " at " + std::to_string(row.time));
        EXPECT_FALSE(kept.contains(row.id)) << "a row with Velune's data or a reference went";
        ASSERT_TRUE(seen.imported.contains(row.line)) << "a row of no line the run saw went";
        const std::vector<std::int64_t>& times = seen.held.at(row.line);
        EXPECT_LE(row.time, *std::ranges::max_element(times) + 2);
        if (!older) {
          const std::size_t held_near = count_near(times, row.time, 2);
          ASSERT_GT(held_near, 0u) << "a row at no current time went";
          const auto rows_near = std::ranges::count_if(before, [&](const StoredRow& other) {
            return other.line == row.line && std::abs(other.time - row.time) <= 4;
          });
          EXPECT_GT(static_cast<std::size_t>(rows_near), held_near);
        } else if (count_near(times, row.time, 2) == 0) {
          ++older_removals;
        }
      }
      for (const StoredRow& row : after) {
        if (row.id > last_before) continue;
        EXPECT_NE(std::ranges::find(before, row), before.end()) << "a row changed";
      }
      // The lines behind links are not imported: of those, at least the rows there were stay.
      for (const auto& [line, times] : seen.imported) {
        const auto rows = std::ranges::count(after, line, &StoredRow::line);
        const auto rows_before = std::ranges::count(before, line, &StoredRow::line);
        EXPECT_GE(static_cast<std::size_t>(rows),
                  std::max(times.size(), std::min(seen.held.at(line).size(),
                                                  static_cast<std::size_t>(rows_before))))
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
      const std::size_t stayed_count =
          std::regex_search(r.out, stayed, std::regex("\n([0-9]+) duplicate rows? stayed: "))
              ? std::stoul(stayed[1])
              : 0;
      EXPECT_EQ(removed_in(dry.out, "The import would remove"),
                std::to_string(removed + stayed_count))
          << dry.out << r.out;
      if (!older && r.out.contains("older cop")) ++kept_older;
      removals += removed > 0;
      last_said = r.out;
    };

    // Velune at work: comments, ratings, references, hashes as it stores them.
    const auto touch = [&](const std::vector<StoredRow>& rows) {
      if (rows.empty()) return;
      for (int n = 0; n < 3; ++n) {
        const std::string id = std::to_string(rows[random() % rows.size()].id);
        const std::string where = std::string(" WHERE ") + schema.id + "=" + id;
        switch (random() % 4) {
          case 0:
            if (declared.comment) exec_sql(w.db, "UPDATE Scores SET comment='nice'" + where);
            break;
          case 1:
            if (declared.stars) exec_sql(w.db, "UPDATE Scores SET stars=4" + where);
            break;
          case 2:
            if (refs) exec_sql(w.db, "INSERT INTO Refs VALUES(" + id + ", " + id + ")");
            break;
          default:
            if (declared.hash_collation == "NOCASE")
              exec_sql(w.db, "UPDATE Scores SET chart_hash=upper(chart_hash)" + where);
            if (declared.hash_collation == "RTRIM")
              exec_sql(w.db, "UPDATE Scores SET chart_hash=chart_hash||'  '" + where);
            if (declared.replay_collation == "RTRIM")
              exec_sql(w.db, "UPDATE Scores SET replay=' '" + where);
            break;
        }
      }
    };

    for (int step = 0; step < 7; ++step) {
      const std::string at = w.pick(w.installations);
      switch (random() % 10) {
        case 0:
        case 1: {  // an import made twice, then (its times rounded or not) the returning command
          const std::vector<StoredRow> earlier = stored_rows(w.db, schema.id);
          const std::set<std::int64_t> touched = ids_in(query_text(w.db, checked.protected_sql()));
          const Seen library = seen_library(w.dir.path() / at);
          const Library& seen = library.held;
          // Nothing unseen: a score file whose chart is missing keeps rows of its values on
          // every chart.
          bool clean = !library.unseen;
          // Earlier rows of these lines at exactly a file's time, no more often than the
          // library holds them there, and none a few seconds off, which a rounding may bring
          // nearer to that time or take away from it.
          for (const auto& [line, times] : seen)
            for (const std::int64_t time : times) {
              const auto near = [&](std::int64_t low, std::int64_t high) {
                return static_cast<std::size_t>(
                    std::ranges::count_if(earlier, [&](const StoredRow& row) {
                      const std::int64_t off = std::abs(row.time - time);
                      return row.line == line && off >= low && off <= high;
                    }));
              };
              clean = clean && near(1, 4) == 0 && near(0, 0) <= count_near(times, time, 0);
            }
          for (const StoredRow& row : earlier)
            clean = clean && !(seen.contains(row.line) && touched.contains(row.id));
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
          const bool rounded = random() % 2 == 0;
          if (rounded) w.move_times(at, false);
          const bool older = random() % 2 == 0;
          returning(at, older);
          if (clean && !older && !std::string(schema.after).contains("TRIGGER")) {
            ++doubles;
            rounded_doubles += rounded;
            EXPECT_EQ(stored_rows(w.db, schema.id), expected)
                << "the double import was not repaired" << (rounded ? " (times rounded)\n" : "\n")
                << last_said;
          }
          break;
        }
        case 2: {  // a plain import, and Velune at work on the rows it made, copies or not
          const std::vector<StoredRow> earlier = stored_rows(w.db, schema.id);
          ASSERT_EQ(w.run(at, {}).exit_status, 0);
          std::vector<StoredRow> made = stored_rows(w.db, schema.id);
          std::erase_if(made, [&](const StoredRow& row) {
            return !earlier.empty() && row.id <= earlier.back().id;
          });
          if (random() % 2 == 0) touch(made);
          break;
        }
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
        case 7:  // Velune at work on any rows
          touch(stored_rows(w.db, schema.id));
          break;
        case 8:  // the library through a ZIP archive or a FAT disk
          w.move_times(at, random() % 3 == 0);
          break;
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
  // otherwise, repaired double imports (rounded too), rows kept for Velune's data or a reference
  // and tables that refer to Scores.
  EXPECT_GT(removals, 10u);
  EXPECT_GT(older_removals, 0u);
  EXPECT_GT(kept_older, 3u);
  EXPECT_GT(doubles, 5u);
  EXPECT_GT(rounded_doubles, 2u);
  EXPECT_GT(protected_kept, 5u);
  EXPECT_GT(referring, 5u);
  RecordProperty("double_imports_repaired", static_cast<int>(doubles));
  RecordProperty("double_imports_repaired_after_rounding", static_cast<int>(rounded_doubles));
  RecordProperty("rows_kept_for_velune_or_a_reference", static_cast<int>(protected_kept));
}

}  // namespace
}  // namespace pelta::test
