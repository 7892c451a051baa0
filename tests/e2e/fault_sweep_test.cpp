// Every file-system call of a small import failed in turn: each way of running, in both journal
// modes, with each counted call on the database side and on the Pelta side failing once with an
// I/O error, and then with the disk full for good from that call on. Whatever fails, the program
// ends by itself, says what happened, and leaves a sound database holding what it says it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "fault_injection.hpp"
#include "program.hpp"
#include "row_sink.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

// A run that takes longer than this is taken to hang; it is killed and the test fails.
constexpr auto kHang = std::chrono::seconds(60);

constexpr const char* kChartsHeader = "The importer was unable to open the following charts:\n";
constexpr const char* kFoldersHeader = "The importer was unable to read the following folders:\n";
constexpr const char* kRowBefore =
    "INSERT INTO Scores(score, chart_hash) VALUES(1, 'there before')";

// Repair: --skip-existing --remove-duplicates over a database that holds two rows of the library
// twice while the library holds one score more, so that the run inserts and removes.
enum class Way { Plain, Atomic, SkipExisting, SkipExistingAtomic, Backup, Report, DryRun, Repair };

struct Sweep {
  Way way;
  const char* journal;
};

std::string way_name(Way way) {
  switch (way) {
    case Way::Plain:
      return "Plain";
    case Way::Atomic:
      return "Atomic";
    case Way::SkipExisting:
      return "SkipExisting";
    case Way::SkipExistingAtomic:
      return "SkipExistingAtomic";
    case Way::Backup:
      return "Backup";
    case Way::Report:
      return "Report";
    case Way::DryRun:
      return "DryRun";
    case Way::Repair:
      return "Repair";
  }
  return "?";
}

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << way_name(sweep.way) << " in " << sweep.journal << " mode";
}

bool is_atomic(Way way) { return way == Way::Atomic || way == Way::SkipExistingAtomic; }

// The library: four score files, one of them a player's copy a level deeper, one whose chart is
// missing; six accepted lines, five of which become rows.
void make_library(const TempDir& dir) {
  const auto line = [](int score) {
    return "normal,normal,normal,on,on,on=" + std::to_string(score) + ",0,0,50\n";
  };
  dir.write("pelta/score/pack/one/normal.pts", line(10) + "# a comment\n" + line(11));
  dir.write("pelta/score/pack/two/hard.pts", line(20));
  dir.write("pelta/score/pack/gone/normal.pts", line(30));
  dir.write("pelta/score/alice/pack/one/normal.pts", line(40) + line(41));
  dir.write("pelta/songs/pack/one/normal.ptc", "chart one");
  dir.write("pelta/songs/pack/two/hard.ptc", "chart two");
}

// One place for every run: the database (and the backup) below db/, the report below out/.
struct Places {
  std::string root, db_dir, out_dir, db, backup, report;
  explicit Places(const TempDir& dir)
      : root(dir.str() + "/pelta"),
        db_dir(dir.str() + "/db"),
        out_dir(dir.str() + "/out"),
        db(db_dir + "/velune.db"),
        backup(db_dir + "/velune.backup.db"),
        report(out_dir + "/report.csv") {}
};

ProgramRun run_of(Way way, const Places& at) {
  std::vector<std::string> args = {"--pelta", at.root, "--db", at.db, "--no-wait", "--quiet"};
  switch (way) {
    case Way::Plain:
      // The interactive run itself: both paths and the return key from standard input.
      return {.input = answers(at.root, at.db)};
    case Way::Atomic:
      args.push_back("--atomic");
      break;
    case Way::SkipExisting:
      args.push_back("--skip-existing");
      break;
    case Way::SkipExistingAtomic:
      args.insert(args.end(), {"--skip-existing", "--atomic"});
      break;
    case Way::Backup:
      args.push_back("--backup=" + at.backup);
      break;
    case Way::Report:
      args.insert(args.end(), {"--report", at.report});
      break;
    case Way::DryRun:
      break;
    case Way::Repair:
      args.insert(args.end(), {"--skip-existing", "--remove-duplicates", "--backup=" + at.backup});
      break;
  }
  if (way == Way::DryRun) args.push_back("--dry-run");
  return {.args = args};
}

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// The lines listed after the charts' header (chart and folder failures alike).
std::size_t listed_failures(const std::string& out) {
  const std::size_t header = out.find(kChartsHeader);
  if (header == std::string::npos) return 0;
  std::size_t count = 0;
  for (std::size_t at = header + std::string_view(kChartsHeader).size();
       at < out.size() && out[at] != '\n';) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    if (out.compare(at, end + 1 - at, kFoldersHeader) != 0) ++count;
    at = end + 1;
  }
  return count;
}

bool is_sub_multiset(std::vector<std::string> part, std::vector<std::string> whole) {
  std::sort(part.begin(), part.end());
  std::sort(whole.begin(), whole.end());
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// A CSV report that was written whole: the header and at most one record per score file, each
// of eight fields and ending with CRLF.
bool is_whole_report(const std::string& text, std::size_t jobs) {
  if (!text.starts_with("score_path,") || !text.ends_with("\r\n")) return false;
  std::size_t records = 0, fields = 1;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (quoted) continue;
    if (text[i] == ',') ++fields;
    if (text[i] == '\n') {
      if (fields != 8) return false;
      ++records;
      fields = 1;
    }
  }
  return records >= 1 && records <= jobs + 1;
}

// The counted calls chosen to fail. Calls that repeat the same class on the same file behave
// alike wherever they fall between the first and the last (each row commits as the one before
// it did), so of each such group the first and the last are failed; every other call is failed
// by itself.
std::vector<long> chosen_calls(const std::vector<CountedCall>& calls, const std::string& base) {
  std::map<std::string, std::vector<long>> groups;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string path = calls[i].path;
    if (path.starts_with(base)) path.erase(0, base.size());
    // The files made beside the report (to see that one can be, and to write it before it
    // takes its name) have a new name every run.
    constexpr std::string_view kMadeBeside = ".pelta2velune-";
    if (const std::size_t at = path.find(kMadeBeside); at != std::string::npos)
      path.resize(at + kMadeBeside.size());
    groups[calls[i].call + " " + path].push_back(static_cast<long>(i) + 1);
  }
  std::set<long> chosen;
  for (const auto& [key, numbers] : groups) {
    chosen.insert(numbers.front());
    chosen.insert(numbers.back());
  }
  return {chosen.begin(), chosen.end()};
}

// After a repair run: the rows are the ones before or the ones of the faultless run, as the
// program says. Only a run that could not see the whole library (and says so) may end between
// them: then it removed less and inserted what it saw, and never a row beyond the surplus.
void check_repair(const ProgramResult& r, const std::vector<std::string>& rows,
                  const std::vector<std::string>& before, const std::vector<std::string>& clean,
                  std::size_t clean_listed) {
  std::vector<std::string> sorted = rows, sorted_before = before, sorted_clean = clean;
  std::ranges::sort(sorted);
  std::ranges::sort(sorted_before);
  std::ranges::sort(sorted_clean);
  if (r.exit_status == 0) {
    if (sorted == sorted_clean) return;
    EXPECT_TRUE(r.out.find(kFoldersHeader) != std::string::npos ||
                listed_failures(r.out) > clean_listed)
        << "the rows differ from the faultless run's, yet nothing more is listed:\n"
        << r.out;
    std::vector<std::string> kept;  // the rows before that the faultless run keeps too
    std::ranges::set_intersection(sorted_before, sorted_clean, std::back_inserter(kept));
    std::vector<std::string> possible;
    std::ranges::set_union(sorted_before, sorted_clean, std::back_inserter(possible));
    EXPECT_TRUE(std::ranges::includes(sorted, kept)) << "a row beyond the surplus went:\n" << r.out;
    EXPECT_TRUE(std::ranges::includes(possible, sorted)) << r.out;
    return;
  }
  const bool none = r.err.find(kRolledBackText) != std::string::npos;
  const bool all = r.err.find(kWrittenAfterAllWithRemovalsText) != std::string::npos;
  const bool unknown = r.err.find(kCommitUnknownText) != std::string::npos;
  EXPECT_LE(none + all + unknown, 1) << r.err;
  EXPECT_EQ(r.err.find(kWrittenAfterAllText), std::string::npos) << r.err;
  if (all) {
    EXPECT_EQ(sorted, sorted_clean) << r.err;
  } else if (unknown) {
    EXPECT_TRUE(sorted == sorted_before || sorted == sorted_clean) << r.err;
  } else {
    // Rolled back, refused, or ended before its transaction began.
    EXPECT_EQ(sorted, sorted_before) << r.err;
  }
}

class FaultSweepTest : public testing::TestWithParam<Sweep> {};

TEST_P(FaultSweepTest, EveryFailedCallEndsSoundlyAndSaysWhatHappened) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sweep starts thousands of programs, far too slow under the sanitizers, and "
                  "a preloaded injector in front of the sanitizer's runtime is not vouched for";
#endif
  const Way way = GetParam().way;
  const std::string journal = GetParam().journal;
  TempDir dir;
  make_library(dir);
  const Places at(dir);
  const std::string template_db = dir.str() + "/template.db";
  make_velune_db(template_db);
  exec_sql(template_db, "PRAGMA journal_mode=" + journal);
  exec_sql(template_db, kRowBefore);
  if (way == Way::Repair) {
    // Imported, two of its rows a second time, then one score more played.
    const ProgramResult imported =
        run_program({.args = {"--pelta", at.root, "--db", template_db, "--no-wait", "--quiet"}});
    ASSERT_EQ(imported.exit_status, 0) << imported.err;
    exec_sql(template_db,
             "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) "
             "SELECT score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash FROM Scores "
             "WHERE chart_hash IS NOT 'there before' ORDER BY id LIMIT 2");
    write_file(at.root + "/score/pack/two/hard.pts",
               read_file(at.root + "/score/pack/two/hard.pts") +
                   "normal,normal,normal,on,on,on=21,0,0,50\n");
  }
  const std::vector<std::string> rows_before = score_rows(template_db);

  const auto fresh_places = [&] {
    fs::remove_all(at.db_dir);
    fs::remove_all(at.out_dir);
    fs::create_directories(at.db_dir);
    fs::create_directories(at.out_dir);
    fs::copy_file(template_db, at.db);
  };
  const auto run = [&](const Fault& fault) {
    ProgramRun program = run_of(way, at);
    program.env = fault_environment(fault);
    // Every file read at the run's turn, on the run's thread: the calls are numbered alike in
    // every run. ReadingPipelineRunTest fails the threads' calls.
    program.env.emplace_back("PELTA2VELUNE_READERS", "0");
    program.kill_after = kHang;
    return run_program(program);
  };

  // The faultless run: what every other run is measured against, and the calls it makes.
  struct Side {
    const char* name;
    std::vector<std::string> paths;
    std::vector<CountedCall> calls;
  };
  Side sides[] = {{"database side", {"/db/", "/out/"}, {}}, {"Pelta side", {"/pelta/"}, {}}};
  ProgramResult clean;
  std::vector<std::string> clean_rows;
  for (Side& side : sides) {
    fresh_places();
    const std::string log = dir.str() + "/calls.log";
    fs::remove(log);
    clean = run({.paths = side.paths, .log = log});
    ASSERT_EQ(clean.exit_status, 0) << clean.err;
    clean_rows = score_rows(at.db);
    side.calls = read_fault_log(log);
    ASSERT_FALSE(side.calls.empty()) << side.name;
  }
  const std::size_t clean_added = way == Way::DryRun ? 0 : way == Way::Repair ? 1 : 5;
  ASSERT_EQ(clean_rows.size() + (way == Way::Repair ? 2 : 0), rows_before.size() + clean_added);
  if (way == Way::Repair) {
    EXPECT_NE(clean.out.find("\nRemoved 2 duplicate rows.\n"), std::string::npos) << clean.out;
  }
  // The rows the faultless run added after the ones before (a repair also removes some).
  const std::vector<std::string> new_clean(
      clean_rows.begin() +
          static_cast<std::ptrdiff_t>(way == Way::Repair ? clean_rows.size() : rows_before.size()),
      clean_rows.end());
  const std::size_t clean_listed = listed_failures(clean.out);

  std::size_t runs = 0, said_all = 0, said_unknown = 0;
  for (const Side& side : sides) {
    const std::vector<long> chosen = chosen_calls(side.calls, dir.str());
    for (long nth : chosen) {
      const CountedCall& call = side.calls[static_cast<std::size_t>(nth) - 1];
      for (const bool for_good : {false, true}) {
        const int error = for_good ? ENOSPC : EIO;
        SCOPED_TRACE(std::string(side.name) + ", call " + std::to_string(nth) + " of " +
                     std::to_string(side.calls.size()) + " (" + call.call + " " + call.path +
                     ") failing " + (for_good ? "with ENOSPC for good" : "once with EIO"));
        fresh_places();
        const ProgramResult r =
            run({.paths = side.paths, .nth = nth, .error = error, .for_good = for_good});
        ++runs;
        // The program ended by itself, with a status it gives.
        ASSERT_FALSE(r.killed) << "the program did not end within " << kHang.count() << " s";
        ASSERT_EQ(r.signal, 0) << r.err;
        // Status 2: a path named on the command line could not be examined, or the report's folder
        // did not take the file made there to try it; nothing began.
        std::set<int> statuses = {0, 101};
        if (way == Way::DryRun) statuses.insert(1);
        if (way != Way::Plain) statuses.insert(2);
        ASSERT_TRUE(statuses.contains(r.exit_status)) << r.exit_status << "\n" << r.err;
        if (r.exit_status == 2) {
          EXPECT_TRUE(r.err.find("' cannot be examined: ") != std::string::npos ||
                      r.err.find(" beside the report ") != std::string::npos)
              << r.err;
        }
        if (r.exit_status == 101) {
          EXPECT_TRUE(r.first_err_line().starts_with("thread 'main' panicked at '")) << r.err;
        }

        // What is left beside the database and the report, before anything opens them again.
        const std::set<std::string> db_files = files_in(at.db_dir);
        const std::set<std::string> out_files = files_in(at.out_dir);

        // The database is sound, and what was there before is unchanged.
        EXPECT_EQ(query_text(at.db, "PRAGMA integrity_check"), "ok");
        const std::vector<std::string> rows = score_rows(at.db);
        if (way == Way::Repair) check_repair(r, rows, rows_before, clean_rows, clean_listed);
        if (way != Way::Repair) {
          ASSERT_GE(rows.size(), rows_before.size());
          EXPECT_TRUE(std::equal(rows_before.begin(), rows_before.end(), rows.begin()));
          const std::vector<std::string> added(rows.begin() + rows_before.size(), rows.end());

          if (way == Way::DryRun) {
            EXPECT_TRUE(added.empty()) << "a dry run wrote " << added.size() << " rows";
          } else if (r.exit_status == 0) {
            // Everything, or what is left out belongs to a chart or folder listed as not read.
            if (added != new_clean) {
              EXPECT_TRUE(is_sub_multiset(added, new_clean));
              EXPECT_TRUE(r.out.find(kFoldersHeader) != std::string::npos ||
                          listed_failures(r.out) > clean_listed)
                  << "rows are missing, yet nothing more is listed:\n"
                  << r.out;
            }
          } else if (is_atomic(way)) {
            const bool none = r.err.find(kRolledBackText) != std::string::npos;
            const bool all = r.err.find(kWrittenAfterAllText) != std::string::npos;
            const bool unknown = r.err.find(kCommitUnknownText) != std::string::npos;
            EXPECT_LE(none + all + unknown, 1) << r.err;
            said_all += all;
            said_unknown += unknown;
            if (all) {
              EXPECT_EQ(added, new_clean) << r.err;
            } else if (unknown) {
              EXPECT_TRUE(added.empty() || added == new_clean) << r.err;
            } else {
              // Rolled back, or ended before its transaction began.
              EXPECT_TRUE(added.empty()) << added.size() << " rows\n" << r.err;
            }
          } else {
            // Each row is committed on its own: the rows are the first ones of the faultless run.
            ASSERT_LE(added.size(), new_clean.size());
            EXPECT_TRUE(std::equal(added.begin(), added.end(), new_clean.begin())) << r.err;
          }
        }

        // A backup that is left is a complete copy of the state before.
        const bool backup_left_said =
            for_good && r.err.find("left behind: " + at.backup + " (") != std::string::npos;
        if (way == Way::Backup && db_files.contains("velune.backup.db") && !backup_left_said) {
          EXPECT_EQ(query_text(at.backup, "PRAGMA integrity_check"), "ok");
          ASSERT_EQ(query_text(at.backup, "SELECT count(*) FROM sqlite_master WHERE name='Scores'"),
                    "1")
              << "an incomplete backup was left:\n"
              << r.err;
          EXPECT_EQ(score_rows(at.backup), rows_before);
        }
        // A report that is left is whole.
        if (way == Way::Report && out_files.contains("report.csv")) {
          EXPECT_TRUE(is_whole_report(read_file(at.report), 4)) << read_file(at.report);
        }
        // Nothing else is left, unless the disk failed for good and the message names it. The
        // database's own journal or log is the database's business: the next connection rolls it
        // back or recovers it, as the checks above have just done.
        for (const std::string& name : db_files) {
          if (name == "velune.db") continue;
          if (name == "velune.backup.db" && !backup_left_said) continue;
          if (name.starts_with("velune.db-")) continue;
          EXPECT_TRUE(for_good && r.err.find(at.db_dir + "/" + name) != std::string::npos)
              << name << " was left, and the message does not say so:\n"
              << r.err;
        }
        for (const std::string& name : out_files) {
          if (name == "report.csv") continue;
          EXPECT_TRUE(for_good && r.err.find(at.out_dir + "/" + name) != std::string::npos)
              << name << " was left, and the message does not say so:\n"
              << r.err;
        }
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
    }
  }
  RecordProperty("calls", static_cast<int>(sides[0].calls.size() + sides[1].calls.size()));
  RecordProperty("runs", static_cast<int>(runs));
  RecordProperty("written_after_all", static_cast<int>(said_all));
  RecordProperty("unknown", static_cast<int>(said_unknown));
}

std::vector<Sweep> every_sweep() {
  std::vector<Sweep> sweeps;
  for (Way way : {Way::Plain, Way::Atomic, Way::SkipExisting, Way::SkipExistingAtomic, Way::Backup,
                  Way::Report, Way::DryRun, Way::Repair})
    for (const char* journal : {"delete", "wal"}) sweeps.push_back({way, journal});
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(, FaultSweepTest, testing::ValuesIn(every_sweep()),
                         [](const testing::TestParamInfo<Sweep>& info) {
                           return way_name(info.param.way) + "_" + info.param.journal;
                         });

}  // namespace
}  // namespace pelta::test
