// Making a database right after importing more than once: --remove-duplicates deletes the rows of
// this library that Scores holds more often than the library does, the latest of them, and with
// --skip-existing inserts what is missing, all in one transaction after a backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "discovery.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRolledBack =
    "The import was rolled back: nothing was written to the database.\n";
constexpr std::int64_t kFirstPlay = 1700000000;
constexpr std::int64_t kMorePlay = 1700086400;
constexpr std::int64_t kPlayer2 = 1700003600;

// One accepted score line; the gauge is a percentage.
std::string line(int score, int miss = 0, const char* gauge = "80") {
  return "normal,normal,normal,on,on,on=" + std::to_string(score) + "," + std::to_string(miss) +
         ",0," + gauge + "\n";
}

struct Library {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Library() { make_velune_db(db); }
  // A score file below score/ and, unless chart is empty, its chart below songs/.
  std::string job(const std::string& below, const std::string& chart, const std::string& scores,
                  std::int64_t mtime = kFirstPlay) {
    if (!chart.empty()) dir.write("pelta/songs/" + below + ".ptc", chart);
    const std::string path = dir.write("pelta/score/" + below + ".pts", scores);
    set_modification_time(path, mtime, 0);
    return path;
  }
  ProgramResult run(std::vector<std::string> more, const std::string& into = "") const {
    std::vector<std::string> args = {"--pelta",   root,     "--db", into.empty() ? db : into,
                                     "--no-wait", "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program({.args = args});
  }
  void import() const {
    ProgramResult r = run({});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  // The schema and every row, as text.
  std::string dump(const std::string& path = "") const {
    const std::string of = path.empty() ? db : path;
    std::string text = query_text(of, "SELECT group_concat(sql, ';') FROM sqlite_schema") + "\n";
    for (const std::string& row : score_rows(of)) text += row + "\n";
    return text;
  }
};

// The fields of a row from score_rows.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> parts;
  std::stringstream in(row);
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
  return parts;
}
std::string score_of(const std::string& row) { return fields(row)[0]; }
std::string time_of(const std::string& row) { return fields(row)[7]; }
std::string hash_field(const std::string& row) { return fields(row)[8]; }

// The records of a report whose fields hold no comma or quote.
std::vector<std::vector<std::string>> report_records(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
    std::vector<std::string> record;
    std::stringstream in(text.substr(from, end - from));
    for (std::string field; std::getline(in, field, ',');) record.push_back(field);
    if (text[end - 1] == ',') record.emplace_back();
    records.push_back(record);
  }
  return records;
}

// A count in the summary block, whatever its alignment.
std::string summary_count(const std::string& out, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\n  " + label + ": +([0-9,]+|unknown)\n")))
    return "(none)";
  return m[1];
}

TEST(RemoveDuplicatesTest, CopiesGoAtOnceAndOlderCopiesOnlyWhenAskedFor) {
  Library l;
  // Chart a: the same play twice in one file, and a play whose values a player's folder holds
  // too (at a time of its own), sharing the chart. Chart c will be gone by the time the
  // duplicates are removed.
  const std::string a = l.job("p/a/normal", "chart a", line(101) + line(101) + line(102));
  const std::string b = l.job("p/b/normal", "chart b", line(201, 1));
  l.job("p/c/normal", "chart c", line(301));
  l.job("player2/p/a/normal", "", line(102), kPlayer2);
  l.import();
  // Velune's own play of chart a (with a replay, which no Pelta row has), and the scores of
  // another installation (another chart hash), twice, with the values of a row of this one.
  const std::string copy =
      "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) "
      "SELECT score,crit,near,miss,gauge,gameflags,";
  exec_sql(l.db, copy + "'replay',5,chart_hash FROM Scores WHERE score=101 LIMIT 1");
  for (int i = 0; i < 2; ++i)
    exec_sql(l.db,
             copy + "'',6,'" + std::string(40, 'e') + "' FROM Scores WHERE score=101 LIMIT 1");
  const std::vector<std::string> first = score_rows(l.db);
  ASSERT_EQ(first.size(), 9u);

  // More play: Pelta rewrites a's file with one more score and b's with none, so their time
  // moves; then the player imports everything again.
  write_file(a, line(101) + line(101) + line(102) + line(103));
  set_modification_time(a, kMorePlay, 0);
  set_modification_time(b, kMorePlay, 0);
  l.import();
  const std::vector<std::string> twice = score_rows(l.db);
  ASSERT_EQ(twice.size(), first.size() + 7);
  // Played after the second import; and chart c can no longer be opened.
  l.job("p/d/normal", "chart d", line(401), kMorePlay);
  fs::remove(l.dir.path() / "pelta/songs/p/c/normal.ptc");

  // The returning command: only the second copy of player 2's play goes, the one row with the
  // values and the time of a score file that the library holds once. The first import's rows of
  // a and b differ from the score lines only in their earlier time: they stay, and are counted.
  const std::string before = l.dump();
  const std::string backup = l.dir.str() + "/before removing.db";
  const std::string report = l.dir.str() + "/report.csv";
  ProgramResult r = l.run({"--skip-existing", "--remove-duplicates", "--backup=" + backup,
                           "--summary", "--report", report});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = twice;
  const auto player2_rows = [&](const std::vector<std::string>& rows) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (time_of(rows[i]) == std::to_string(kPlayer2)) at.push_back(i);
    return at;
  };
  ASSERT_EQ(player2_rows(twice).size(), 2u);
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(player2_rows(twice)[1]));
  std::vector<std::string> rows = score_rows(l.db);
  ASSERT_EQ(rows.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.end() - 1), expected);
  EXPECT_EQ(score_of(rows.back()), "401");
  EXPECT_EQ(time_of(rows.back()), std::to_string(kMorePlay));
  const std::string missing = l.root + native("/songs/p/c/normal.ptc");
  EXPECT_NE(
      r.out.find(missing + "\nRemoved 1 duplicate row.\nLeft 4 older copies in place: they may be "
                           "another installation's plays; --remove-older-copies removes them.\n"
                           "\nSummary:\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(summary_count(r.out, "Duplicate rows removed"), "1") << r.out;
  EXPECT_EQ(summary_count(r.out, "Older copies left in place"), "4") << r.out;
  EXPECT_EQ(summary_count(r.out, "Rows inserted"), "1") << r.out;

  // In the report a removed row counts on the first score file that holds its line at its time,
  // an older copy on the first that holds its values.
  const std::vector<ImportJob> jobs = discover_jobs(l.root).jobs;
  const auto index = [&](const std::string& below) {
    return static_cast<std::size_t>(
        std::ranges::find_if(
            jobs, [&](const ImportJob& job) { return job.score_path.ends_with(native(below)); }) -
        jobs.begin());
  };
  std::vector<std::string> removed_per_job(jobs.size(), "0"), older_per_job(jobs.size(), "0");
  const std::size_t own = index("score/p/a/normal.pts");
  const std::size_t player = index("player2/p/a/normal.pts");
  ASSERT_NE(own, player);
  removed_per_job[player] = "1";
  older_per_job[own] = own < player ? "3" : "2";  // 102 counts on the first of the two
  older_per_job[player] = own < player ? "0" : "1";
  older_per_job[index("score/p/b/normal.pts")] = "1";
  const std::vector<std::vector<std::string>> records = report_records(read_file(report));
  ASSERT_EQ(records.size(), jobs.size() + 1);
  EXPECT_EQ(records[0],
            (std::vector<std::string>{"score_path", "chart_path", "chart_hash", "timestamp",
                                      "rows_inserted", "rows_skipped", "rows_removed",
                                      "older_copies_left", "outcome", "error"}));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].score_path);
    ASSERT_EQ(records[i + 1].size(), 10u);
    EXPECT_EQ(records[i + 1][0], jobs[i].score_path);
    EXPECT_EQ(records[i + 1][6], removed_per_job[i]);
    EXPECT_EQ(records[i + 1][7], older_per_job[i]);
  }

  // The backup holds the database as it was before the run.
  EXPECT_TRUE(r.out.starts_with("Backed up the database to " + backup + "\n")) << r.out;
  EXPECT_EQ(l.dump(backup), before);

  // Asked for, the older copies go too: per score, the rows at the score file's time stay.
  r = l.run({"--skip-existing", "--remove-duplicates", "--remove-older-copies",
             "--backup=" + backup + "2", "--summary"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nRemoved 4 duplicate rows.\n\nSummary:\n"), std::string::npos) << r.out;
  EXPECT_EQ(summary_count(r.out, "Older copies left in place"), "(none)") << r.out;
  rows = score_rows(l.db);
  ASSERT_EQ(rows.size(), 12u);

  // The rows of this library's charts are now one import of the library as it is, times and
  // all; c's rows (its chart is gone), Velune's own and the other installation's stay.
  Library fresh;
  ASSERT_EQ(l.run({}, fresh.db).exit_status, 0);
  std::vector<std::string> library_rows, others, once = score_rows(fresh.db);
  for (const std::string& row : rows)
    (score_of(row) != "301" && row.find("'replay'") == std::string::npos &&
             hash_field(row) != "'" + std::string(40, 'e') + "'"
         ? library_rows
         : others)
        .push_back(row);
  std::ranges::sort(library_rows);
  std::ranges::sort(once);
  EXPECT_EQ(library_rows, once);
  EXPECT_EQ(others.size(), 5u);

  // Run again, nothing is left to remove or insert.
  r = l.run({"--skip-existing", "--remove-duplicates", "--backup=" + backup + "3", "--summary"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nRemoved 0 duplicate rows.\n\nSummary:\n"), std::string::npos) << r.out;
  EXPECT_EQ(score_rows(l.db), rows);
}

// Twice imported (a NaN gauge among the scores, stored as NULL), then a score more; a third copy
// of one row, with a time of its own, and a row of a chart of another name.
struct Twice {
  Library l;
  std::vector<std::string> first;
  Twice() {
    l.job("p/a/normal", "chart a", line(11) + line(12, 1, "NaN"));
    l.job("p/b/normal", "chart b", line(21));
    l.import();
    first = score_rows(l.db);
    l.import();
    exec_sql(l.db,
             "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash)"
             " SELECT score,crit,near,miss,gauge,gameflags,replay,9,chart_hash FROM Scores "
             "WHERE score=11 LIMIT 1");
    exec_sql(l.db, "INSERT INTO Scores(score,chart_hash) VALUES(11,'other')");
    l.job("p/a/normal", "chart a", line(11) + line(12, 1, "NaN") + line(13), kMorePlay);
  }
};

TEST(RemoveDuplicatesTest, ADryRunCountsWhatTheRunThenDoes) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* inserted;
    const char* skipped;
    const char* removed;
    const char* closing;  // the lines after the failure list
  };
  const std::vector<Case> cases = {
      // The new score is neither present nor inserted. Only b's second copy is at its file's
      // time; a's rows are older copies of the rewritten file.
      {"removing only",
       {"--remove-duplicates"},
       "0",
       "3",
       "1",
       "remove 1 duplicate row.\n{leave} 3 older copies in place: they may be another "
       "installation's plays; --remove-older-copies removes them.\n"},
      {"removing older copies too and inserting what is missing",
       {"--remove-duplicates", "--skip-existing", "--remove-older-copies"},
       "1",
       "3",
       "4",
       "remove 4 duplicate rows.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Twice t;
    const Library& l = t.l;
    const std::string file = read_file(l.db);
    const std::vector<std::string> stored = score_rows(l.db);
    std::vector<std::string> options = c.options;
    options.emplace_back("--summary");
    options.emplace_back("--dry-run");
    ProgramResult dry = l.run(options);
    ASSERT_EQ(dry.exit_status, 0) << dry.err;
    EXPECT_EQ(read_file(l.db), file);
    std::string closing = std::string("\nThe import would ") + c.closing;
    if (const std::size_t at = closing.find("{leave}"); at != std::string::npos)
      closing.replace(at, 7, "The import would leave");
    EXPECT_NE(dry.out.find(closing + "\nNo problems found"), std::string::npos) << dry.out;
    EXPECT_EQ(summary_count(dry.out, "Duplicate rows to remove"), c.removed) << dry.out;
    EXPECT_EQ(summary_count(dry.out, "Rows to insert"), c.inserted) << dry.out;
    EXPECT_EQ(summary_count(dry.out, "Rows to skip \\(already present\\)"), c.skipped);
    // Nothing was made beside the database either.
    EXPECT_EQ(std::distance(fs::directory_iterator(l.dir.path()), fs::directory_iterator()), 2);

    options.pop_back();
    ProgramResult real = l.run(options);
    ASSERT_EQ(real.exit_status, 0) << real.err;
    closing = std::string("\nRemoved ") + (c.closing + 7);
    if (const std::size_t at = closing.find("{leave}"); at != std::string::npos)
      closing.replace(at, 7, "Left");
    EXPECT_NE(real.out.find(closing + "\nSummary:\n"), std::string::npos) << real.out;
    EXPECT_EQ(summary_count(real.out, "Duplicate rows removed"), c.removed) << real.out;
    EXPECT_EQ(summary_count(real.out, "Rows inserted"), c.inserted) << real.out;
    EXPECT_EQ(summary_count(real.out, "Rows skipped \\(already present\\)"), c.skipped);
    std::vector<std::string> expected;
    if (std::string(c.removed) == "4") {
      // Every older copy goes: of each score, the first import's row stays.
      expected = t.first;
      expected.push_back("11|NULL|NULL|NULL|NULL|NULL|NULL|NULL|'other'");
    } else {
      // b's second copy goes, nothing else.
      expected = stored;
      const auto second = std::ranges::find_if(
          std::ranges::find_if(expected,
                               [](const std::string& row) { return score_of(row) == "21"; }) +
              1,
          expected.end(), [](const std::string& row) { return score_of(row) == "21"; });
      ASSERT_NE(second, expected.end());
      expected.erase(second);
    }
    std::vector<std::string> rows = score_rows(l.db);
    if (std::string(c.inserted) == "1") {
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(score_of(rows.back()), "13");
      rows.pop_back();
    }
    EXPECT_EQ(rows, expected);

    // Without --backup=FILE the backup lies beside the database under the dated name.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(real.out, m, std::regex("^Backed up the database to (.*)\n")))
        << real.out;
    EXPECT_EQ(fs::path(m[1].str()).parent_path(), fs::path(l.db).parent_path());
    EXPECT_TRUE(std::regex_match(fs::path(m[1].str()).filename().string(),
                                 std::regex(R"(velune\.backup-\d{8}T\d{6}Z\.db)")));
    EXPECT_EQ(score_rows(m[1].str()).size(), t.first.size() * 2 + 2);
  }
}

// Where the stored rows cannot be read the real run would end before its first row: the dry run
// lists that as its problem and knows no count that depends on those rows.
TEST(RemoveDuplicatesTest, ADryRunThatCannotReadTheStoredRowsSaysSoInsteadOfCounting) {
  for (const bool skip_existing : {false, true}) {
    SCOPED_TRACE(skip_existing ? "with --skip-existing" : "removing only");
    Library l;
    l.job("p/a/normal", "chart a", line(11) + line(12));
    exec_sql(l.db, "DROP TABLE Scores");
    const std::string file = read_file(l.db);
    const std::string report = l.dir.str() + "/report.csv";
    std::vector<std::string> options = {"--remove-duplicates", "--dry-run", "--summary", "--report",
                                        report};
    if (skip_existing) options.emplace_back("--skip-existing");
    ProgramResult dry = l.run(options);
    EXPECT_EQ(dry.exit_status, 1) << dry.out << dry.err;
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(read_file(l.db), file);
    EXPECT_NE(dry.out.find("\nThe import would remove an unknown number of duplicate rows.\n"
                           "\nProblems the import would end on (1):\n" +
                           l.db +
                           ": unwrapped a result holding an error: SqliteError: "
                           "SQLITE_ERROR (code 1): no such table: Scores\n"),
              std::string::npos)
        << dry.out;
    for (const char* count :
         {"Rows to insert", "Rows to skip \\(already present\\)", "Duplicate rows to remove"})
      EXPECT_EQ(summary_count(dry.out, count), "unknown") << count << "\n" << dry.out;
    EXPECT_NE(dry.out.find("  The rows to insert, to skip and to remove are unknown: the rows "
                           "already in the database could not be read (SQLITE_ERROR (code 1): "
                           "no such table: Scores).\n"),
              std::string::npos)
        << dry.out;
    // The report leaves the counts empty rather than saying 0.
    EXPECT_NE(read_file(report).find(",1700000000,,,,,imported,"), std::string::npos)
        << read_file(report);
  }
}

TEST(RemoveDuplicatesTest, AFailureAnywhereLeavesTheDatabaseAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Twice&)> spoil;
    const char* message;  // in the diagnostic
    bool backed_up;
  };
  const std::vector<Case> cases = {
      {"a malformed line in the last score file",
       [](Twice& t) {
         const std::vector<ImportJob> jobs = discover_jobs(t.l.root).jobs;
         write_file(jobs.back().score_path, read_file(jobs.back().score_path) + line(1, 0, "x"));
       },
       "ParseDecimalError", true},
      // Deletes before it succeed, and the new score is inserted before them.
      {"a delete that fails at the last surplus row",
       [](Twice& t) {
         exec_sql(t.l.db,
                  "CREATE TRIGGER keep BEFORE DELETE ON Scores WHEN old.score=11 AND "
                  "old.timestamp=9 BEGIN SELECT RAISE(ABORT, 'kept by a trigger'); END");
       },
       "kept by a trigger", true},
      {"a backup that cannot be made",
       [](Twice& t) { write_file(t.l.dir.path() / "taken.db", "not to be replaced"); },
       "cannot create the backup", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Twice t;
    c.spoil(t);
    const std::string before = t.l.dump();
    const std::string backup = t.l.dir.str() + "/taken.db";
    ProgramResult r = t.l.run(
        {"--skip-existing", "--remove-duplicates", "--remove-older-copies", "--backup=" + backup});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_NE(r.first_err_line().find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.ends_with(kRolledBack), c.backed_up) << r.err;
    EXPECT_EQ(r.out.find("duplicate"), std::string::npos) << r.out;
    EXPECT_EQ(t.l.dump(), before);
    EXPECT_EQ(query_text(t.l.db, "PRAGMA integrity_check"), "ok");
    if (c.backed_up) {
      EXPECT_EQ(t.l.dump(backup), before);
    }
  }
}

}  // namespace
}  // namespace pelta::test
