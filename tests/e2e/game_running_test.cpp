// An import while the game is running: another program rewrites score files and charts in place,
// appends to them in pieces, cuts them short and writes them anew, and renames new files over
// them, while the import reads them. Each of its steps is taken between two of the import's own
// file-system calls on that file (the fault injector holds each call until the test lets it go),
// so the race is run at points of the import's progress, whichever thread reads, however fast the
// machine is. Whatever it meets, every score file is imported as exactly one version of its lines
// with that version's time and a hash of one version of its chart, or named as changed while it
// was read; a line half written never ends the run.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chart_identity.hpp"
#include "fault_injection.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChangedText = "changed while it was read";

// How the other program writes a version over the one before it.
enum class Write {
  InPlace,   // over the old bytes, piece by piece from the front, then cut to its length
  Append,    // the lines added, piece by piece at the end
  Truncate,  // cut to nothing, then written piece by piece
  Rename,    // written whole under another name and renamed over the file
};

// One version of a file: its bytes and its last modification, which the writer sets last.
struct Version {
  std::string bytes;
  std::int64_t seconds = 0;
};

// A file the other program writes: its versions (the first is on the disk when the import
// starts), and the steps it has still to take, one at each call of the import on the file.
struct WrittenFile {
  std::string path;
  std::vector<Version> versions;
  std::deque<std::function<void()>> steps;
  // Writes new versions for as long as the import looks at the file.
  std::function<void(WrittenFile&)> more;
};

void fail_unless(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_at(const std::string& path, std::string_view bytes, off_t offset, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  fail_unless(fd >= 0, "open " + path);
  const ssize_t put = (flags & O_APPEND) != 0 ? write(fd, bytes.data(), bytes.size())
                                              : pwrite(fd, bytes.data(), bytes.size(), offset);
  close(fd);
  fail_unless(put == static_cast<ssize_t>(bytes.size()), "write " + path);
}

void set_time(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  fail_unless(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat " + path);
}

// Cut points that split bytes into 2 to 5 pieces, anywhere: inside lines, between them. Written
// over old bytes, every piece changes some of them: a piece that left the file as it was would be
// no step of the writing that anything could see.
std::vector<std::size_t> cuts(std::mt19937_64& random, const std::string& bytes,
                              const std::string& over = {}) {
  const std::size_t size = bytes.size();
  for (;;) {
    std::set<std::size_t> at = {0, size};
    const std::size_t pieces = std::uniform_int_distribution<std::size_t>(2, 5)(random);
    while (size > pieces && at.size() < pieces + 1)
      at.insert(std::uniform_int_distribution<std::size_t>(1, size - 1)(random));
    const std::vector<std::size_t> points(at.begin(), at.end());
    bool each_changes = true;
    for (std::size_t i = 0; i + 1 < points.size(); ++i)
      each_changes =
          each_changes && over.compare(std::min(points[i], over.size()), points[i + 1] - points[i],
                                       bytes, points[i], points[i + 1] - points[i]) != 0;
    if (each_changes) return points;
  }
}

// Queues the steps that write next over the file's last version, and records next.
void queue_version(WrittenFile& file, Version next, Write kind, std::mt19937_64& random) {
  const std::string path = file.path;
  const std::string before = file.versions.back().bytes;
  const std::int64_t seconds = next.seconds;
  auto& steps = file.steps;
  switch (kind) {
    case Write::InPlace: {
      const std::vector<std::size_t> at = cuts(random, next.bytes, before);
      for (std::size_t i = 0; i + 1 < at.size(); ++i)
        steps.push_back([path, piece = next.bytes.substr(at[i], at[i + 1] - at[i]), at = at[i]] {
          write_at(path, piece, static_cast<off_t>(at), 0);
        });
      if (next.bytes.size() < before.size())
        steps.push_back([path, size = next.bytes.size()] {
          fail_unless(truncate(path.c_str(), static_cast<off_t>(size)) == 0, "truncate " + path);
        });
      break;
    }
    case Write::Append: {
      const std::string added = next.bytes.substr(before.size());
      const std::vector<std::size_t> at = cuts(random, added);
      for (std::size_t i = 0; i + 1 < at.size(); ++i)
        steps.push_back([path, piece = added.substr(at[i], at[i + 1] - at[i])] {
          write_at(path, piece, 0, O_APPEND);
        });
      break;
    }
    case Write::Truncate: {
      const std::vector<std::size_t> at = cuts(random, next.bytes);
      for (std::size_t i = 0; i + 1 < at.size(); ++i)
        steps.push_back(
            [path, piece = next.bytes.substr(at[i], at[i + 1] - at[i]), first = i == 0] {
              write_at(path, piece, 0, O_APPEND | (first ? O_TRUNC : 0));
            });
      break;
    }
    case Write::Rename:
      steps.push_back([path, bytes = next.bytes, seconds] {
        const std::string fresh = path + ".new";
        write_at(fresh, bytes, 0, O_CREAT | O_TRUNC);
        set_time(fresh, seconds);
        fail_unless(rename(fresh.c_str(), path.c_str()) == 0, "rename " + path);
      });
      break;
  }
  if (kind != Write::Rename) steps.push_back([path, seconds] { set_time(path, seconds); });
  file.versions.push_back(std::move(next));
}

// The lines of version `version` of score file `file`: each line's score tells the file, the
// version and the line apart (a score cut short tells nothing), and consecutive versions begin
// their lines differently, so that no piece written over the old bytes leaves them as they were.
std::string score_lines(std::size_t file, std::size_t version, std::size_t first,
                        std::size_t count) {
  static const char* const kGauges[] = {"50", "25", "75"};
  std::string lines;
  for (std::size_t line = first; line < first + count; ++line) {
    lines += version % 2 == 0 ? "normal,normal,normal,on,on,on=" : "hard,normal,normal,on,on,on=";
    lines += std::to_string((file + 1) * 10000 + version * 100 + line) + "," +
             std::to_string(line % 3) + ",0," + kGauges[(file + line) % 3] + "\n";
    if (line % 4 == 3) lines += "# a note the game keeps\n";
  }
  return lines;
}

// The rows a version of a score file gives, as score_rows shows them, without the chart hash.
std::multiset<std::string> rows_of(const std::string& bytes, std::int64_t seconds) {
  std::multiset<std::string> rows;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("#")) continue;
    const bool hard = line.starts_with("hard");
    const std::string values = line.substr(line.find('=') + 1);
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t comma = values.find(',', from);
      fields.push_back(values.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    const std::string gauge = fields[3] == "50" ? "0.5" : fields[3] == "25" ? "0.25" : "0.75";
    rows.insert(fields[0] + "|0|0|" + (std::stoi(fields[1]) < 2 ? "1" : "0") + "|" + gauge + "|" +
                (hard ? "1" : "0") + "|''|" + std::to_string(seconds));
  }
  return rows;
}

std::string hash_of(const std::string& bytes) {
  return chart_hash_of_bytes(std::span<const char>(bytes.data(), bytes.size()));
}

// A library of score files, each with a chart of its own, some of them written while the import
// runs: their versions, and every step of the writing still to take.
struct Library {
  std::mt19937_64 random;
  std::string root;
  std::vector<std::string> score_paths;
  std::vector<std::string> chart_paths;
  std::map<std::string, WrittenFile> written;  // by path: every file, written or not
  std::mutex mutex;

  WrittenFile& file(const std::string& path) { return written.at(path); }
};

constexpr std::size_t kScoreFiles = 24;

// Which files are written while the import runs.
enum class Race {
  Full,        // score files 0-15 and charts 0-3, and score file 4 for as long as it is read
  NeverStill,  // only score file 4 and chart 7, each for as long as it is read
};

// Makes the library below root, and the writing of it that races the import.
void make_library(Library& library, const std::string& root, std::uint64_t seed,
                  Race race = Race::Full) {
  std::mt19937_64& random = library.random;
  random.seed(seed);
  library.root = root;
  const Write kinds[] = {Write::InPlace, Write::Append, Write::Truncate, Write::Rename};
  for (std::size_t i = 0; i < kScoreFiles; ++i) {
    const std::string name = "/p/s" + std::to_string(i) + "/c";
    const std::string score = root + "/score" + name + ".pts";
    const std::string chart = root + "/songs" + name + ".ptc";
    fs::create_directories(fs::path(score).parent_path());
    fs::create_directories(fs::path(chart).parent_path());
    library.score_paths.push_back(score);
    library.chart_paths.push_back(chart);

    WrittenFile& scores = library.written[score];
    scores.path = score;
    const std::size_t lines = 2 + i % 4;
    const auto seconds = [i](std::size_t version) {
      return static_cast<std::int64_t>(1'500'000'000 + i * 1000 + version * 10);
    };
    scores.versions.push_back({score_lines(i, 0, 0, lines), seconds(0)});
    write_file(score, scores.versions[0].bytes);
    set_time(score, seconds(0));
    if (race == Race::Full && i < 16) {
      const std::size_t count = 1 + i % 3;
      for (std::size_t v = 1; v <= count; ++v) {
        const Write kind = kinds[(i + v) % 4];
        const std::string& last = scores.versions.back().bytes;
        std::string next = kind == Write::Append ? last + score_lines(i, v, lines + v, 1 + v % 2)
                                                 : score_lines(i, v, 0, lines + (v % 3) - 1);
        queue_version(scores, {next, seconds(v)}, kind, random);
      }
    }
    if (i == 4) {
      scores.more = [&random, seconds, lines](WrittenFile& file) {
        const std::size_t v = file.versions.size();
        queue_version(file, {score_lines(4, v % 90, 0, lines + v % 2), seconds(v % 90)},
                      v % 2 == 0 ? Write::InPlace : Write::Truncate, random);
      };
    }

    WrittenFile& charts = library.written[chart];
    charts.path = chart;
    const auto chart_bytes = [&random](std::size_t size) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      return bytes;
    };
    charts.versions.push_back({chart_bytes(2000 + i * 500), 0});
    write_file(chart, charts.versions[0].bytes);
    if (race == Race::NeverStill && i == 7) {
      charts.more = [&random, chart_bytes](WrittenFile& file) {
        const std::size_t v = file.versions.size();
        queue_version(file, {chart_bytes(3000 + v % 2 * 500), 1'400'000'000}, Write::InPlace,
                      random);
      };
    }
    if (race == Race::Full && i < 4) {
      for (std::size_t v = 1; v <= 2; ++v) {
        const Write kind = kinds[(i + v) % 4];
        std::string next = kind == Write::Append ? charts.versions.back().bytes + chart_bytes(700)
                                                 : chart_bytes(1500 + v * 900 + i * 100);
        queue_version(charts, {next, static_cast<std::int64_t>(1'400'000'000 + v)}, kind, random);
      }
    }
  }
}

// Takes the next step of the file the call is about, if it is one being written.
void step_on(Library& library, const std::string& call, const std::string& path) {
  if (call != "stat" && call != "open" && call != "read") return;
  std::lock_guard<std::mutex> lock(library.mutex);
  const auto found = library.written.find(path);
  if (found == library.written.end()) return;
  WrittenFile& file = found->second;
  if (file.steps.empty() && file.more) file.more(file);
  if (file.steps.empty()) return;
  std::function<void()> step = std::move(file.steps.front());
  file.steps.pop_front();
  step();
}

struct Outcome {
  ProgramResult result;
  std::vector<std::string> rows;
};

// Imports the library while it is being written, the import's calls on it held by the test.
Outcome import_while_written(const TempDir& dir, Library& library, const std::string& db,
                             const std::vector<std::string>& options, bool threads) {
  make_velune_db(db);
  exec_sql(db, "PRAGMA journal_mode=wal");
  Outcome outcome;
  {
    CallsHeld held(dir.str(), [&](const std::string& call, const std::string& path) {
      step_on(library, call, path);
    });
    ProgramRun run;
    if (options.empty()) {
      run.input = answers(library.root, db);  // the run with no argument
    } else {
      run.args = {"--pelta", library.root, "--db", db, "--no-wait"};
      run.args.insert(run.args.end(), options.begin(), options.end());
    }
    run.env = fault_environment({.calls = "open,read,stat",
                                 .paths = {library.root + "/"},
                                 .tell = held.tell(),
                                 .wait = held.wait()});
    if (!threads) run.env.emplace_back("PELTA2VELUNE_READERS", "0");
    outcome.result = run_program(run);
  }
  outcome.rows = score_rows(db);
  return outcome;
}

// What the import left holds for every score file: exactly one version's rows with that
// version's time and one version's chart hash, or, named as changed while it was read, none.
void check_versions(Library& library, const Outcome& outcome, std::size_t& changed_versions,
                    std::size_t& left_out) {
  EXPECT_EQ(outcome.result.exit_status, 0) << outcome.result.err;
  EXPECT_EQ(outcome.result.err, "");
  // The rows of each score file, by the file its scores name.
  std::map<std::size_t, std::multiset<std::string>> rows;
  std::map<std::size_t, std::set<std::string>> hashes;
  for (const std::string& row : outcome.rows) {
    const std::size_t last_bar = row.rfind('|');
    const std::size_t file = std::stoul(row.substr(0, row.find('|'))) / 10000 - 1;
    ASSERT_LT(file, kScoreFiles) << "a row of no score file: " << row;
    rows[file].insert(row.substr(0, last_bar));
    hashes[file].insert(row.substr(last_bar + 2, 40));
  }
  const std::string after = split_transcript(outcome.result.out).after;
  for (std::size_t i = 0; i < kScoreFiles; ++i) {
    SCOPED_TRACE("score file " + std::to_string(i));
    const std::string& score = library.score_paths[i];
    const std::string& chart = library.chart_paths[i];
    const bool score_named =
        after.find(std::string(kChangedText) + " " + score + "\n") != std::string::npos;
    const bool chart_named =
        after.find(std::string(kChangedText) + " " + chart + "\n") != std::string::npos;
    EXPECT_LE(score_named + chart_named, 1);
    if (score_named || chart_named) {
      ++left_out;
      EXPECT_EQ(rows[i].size(), 0u) << "rows of a score file named as left out";
      continue;
    }
    const std::vector<Version>& versions = library.file(score).versions;
    std::size_t matched = versions.size();
    for (std::size_t v = 0; v < versions.size(); ++v)
      if (rows_of(versions[v].bytes, versions[v].seconds) == rows[i]) matched = v;
    EXPECT_LT(matched, versions.size()) << "the rows are no version's lines with its time";
    if (matched > 0 && matched < versions.size()) ++changed_versions;
    // Every row of the file names one version of its chart.
    EXPECT_LE(hashes[i].size(), 1u);
    std::set<std::string> chart_hashes;
    for (const Version& version : library.file(chart).versions)
      chart_hashes.insert(hash_of(version.bytes));
    for (const std::string& hash : hashes[i]) EXPECT_TRUE(chart_hashes.contains(hash)) << hash;
  }
}

TEST(GameRunningTest, EveryScoreFileIsOneVersionWithItsTimeWhileAnotherProgramWritesIt) {
  if (!kPreloadWorks)
    GTEST_SKIP() << "the test holds the import's calls with the preloaded injector";
  std::size_t changed_versions = 0;
  std::size_t left_out = 0;
  std::uint64_t seed = 1;
  for (const bool threads : {false, true}) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--atomic"}}) {
      SCOPED_TRACE(std::string(threads ? "with threads" : "PELTA2VELUNE_READERS=0") +
                   (options.empty() ? ", no argument" : ", --atomic"));
      TempDir dir;
      Library library;
      make_library(library, dir.str() + "/pelta", seed++);
      const Outcome outcome =
          import_while_written(dir, library, dir.str() + "/velune.db", options, threads);
      check_versions(library, outcome, changed_versions, left_out);
      // The file written for as long as it is read is named, by the line of its own.
      EXPECT_NE(
          outcome.result.out.find(std::string(kChangedText) + " " + library.score_paths[4] + "\n"),
          std::string::npos)
          << outcome.result.out;
    }
  }
  // The writing was met: files were imported in versions written during the import.
  EXPECT_GT(changed_versions, 0u);
  RecordProperty("changed_versions", static_cast<int>(changed_versions));
  RecordProperty("left_out", static_cast<int>(left_out));
}

// The texts after the progress line, with the time a summary gives (the clock's) left out.
std::string without_time(const std::string& after) {
  const std::size_t at = after.find("\n  Time:");
  if (at == std::string::npos) return after;
  return after.substr(0, at) + after.substr(after.find('\n', at + 1));
}

// A score file and a chart that the game writes for as long as the import reads them are left
// out and named (in the closing list with the charts not opened, in the summary, by a dry run and
// in the report), and the run goes on with the rest, the same with the threads and without.
TEST(GameRunningTest, AFileThatNeverHoldsStillIsNamedAndTheRunGoesOn) {
  if (!kPreloadWorks)
    GTEST_SKIP() << "the test holds the import's calls with the preloaded injector";
  const std::vector<std::vector<std::string>> ways = {
      {}, {"--summary"}, {"--atomic", "--summary"}, {"--dry-run"}, {"--report", "REPORT"}};
  for (const std::vector<std::string>& way : ways) {
    std::string name;
    for (const std::string& option : way) name += option + " ";
    SCOPED_TRACE(name.empty() ? "no argument" : name);
    Outcome outcomes[2];
    std::string reports[2];
    std::string score;
    std::string chart;
    // One folder for both runs, so that they name the same paths.
    TempDir dir;
    for (const bool threads : {false, true}) {
      fs::remove_all(dir.path());
      fs::create_directories(dir.path());
      Library library;
      make_library(library, dir.str() + "/pelta", 7, Race::NeverStill);
      score = library.score_paths[4];
      chart = library.chart_paths[7];
      std::vector<std::string> options = way;
      const std::string report = dir.str() + "/report.csv";
      std::replace(options.begin(), options.end(), std::string("REPORT"), report);
      Outcome& outcome = outcomes[threads];
      outcome = import_while_written(dir, library, dir.str() + "/velune.db", options, threads);
      EXPECT_EQ(outcome.result.exit_status, 0) << outcome.result.err;
      const std::string after = split_transcript(outcome.result.out).after;
      EXPECT_NE(after.find(std::string(kChangedText) + " " + score + "\n"), std::string::npos)
          << after;
      EXPECT_NE(after.find(std::string(kChangedText) + " " + chart + "\n"), std::string::npos)
          << after;
      // Listed after the header of the charts not opened, and nothing else is.
      const std::string header = "The importer was unable to open the following charts:\n";
      EXPECT_NE(after.find(header + kChangedText), std::string::npos) << after;
      if (std::ranges::find(way, "--summary") != way.end() || way == ways[3]) {
        EXPECT_NE(after.find("  Files changed while read:"), std::string::npos) << after;
        EXPECT_NE(after.find(" 2\n", after.find("  Files changed while read:")), std::string::npos);
      } else {
        EXPECT_EQ(after.find("Files changed while read"), std::string::npos) << after;
      }
      if (way == ways[3]) {
        EXPECT_NE(after.find("No problems found: the import would complete."), std::string::npos);
      }
      if (way == ways[4]) reports[threads] = read_file(report);
      // The rest went in: every other score file as it was.
      const std::size_t others = way == ways[3] ? 0 : kScoreFiles - 2;
      std::set<std::size_t> imported;
      for (const std::string& row : outcome.rows)
        imported.insert(std::stoul(row.substr(0, row.find('|'))) / 10000 - 1);
      EXPECT_EQ(imported.size(), others);
      EXPECT_FALSE(imported.contains(4));
      EXPECT_FALSE(imported.contains(7));
    }
    // The same with the threads and without: what the run said, its rows, its report.
    EXPECT_EQ(outcomes[1].result.exit_status, outcomes[0].result.exit_status);
    EXPECT_EQ(without_time(split_transcript(outcomes[1].result.out).after),
              without_time(split_transcript(outcomes[0].result.out).after));
    if (way == ways[4]) {
      EXPECT_EQ(reports[1], reports[0]);
      // The record of each job left out: no time for a score file that is no version, no hash
      // for a chart that is none, no rows; the outcome and which file changed.
      const auto record_of = [&](const std::string& path) {
        const std::size_t at = reports[0].find("\r\n" + path + ",");
        return at == std::string::npos
                   ? std::string()
                   : reports[0].substr(at + 2, reports[0].find("\r\n", at + 2) - at - 2);
      };
      const std::string score_record = record_of(score);
      EXPECT_TRUE(score_record.ends_with(
          ",,0,0,changed while it was read,the score file changed while it was read"))
          << score_record;
      std::string chart_record;
      for (std::size_t at = 0; (at = reports[0].find("," + chart + ",", at)) != std::string::npos;
           ++at)
        chart_record = reports[0].substr(at, reports[0].find("\r\n", at) - at);
      EXPECT_TRUE(chart_record.ends_with(
          "," + chart + ",,,0,0,changed while it was read,the chart changed while it was read"))
          << chart_record;
    }
  }
}

}  // namespace
}  // namespace pelta::test

#endif  // _WIN32
