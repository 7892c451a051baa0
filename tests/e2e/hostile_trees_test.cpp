// The built program on Pelta folders that try to trip it: link loops, a folder it may not list,
// a folder of 100,000 entries, a tree 20 levels deep, a score file of one 200 MiB line. It ends
// on its own, does not crash, and its memory stays bounded by what it has to hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>

#include "program.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and adds shadow memory of its own, so the
// resident size says nothing about the program's use of memory there.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

constexpr long kMiB = 1024;  // in KiB, as GNU time counts

// A run that takes longer than this is taken to hang; it is killed and the test fails.
constexpr auto kHang = std::chrono::seconds(60);

ProgramResult import(const std::string& root, const std::string& db,
                     std::vector<std::string> launcher = {}) {
  ProgramResult r = run_program(
      {.input = answers(root, db), .launcher = std::move(launcher), .kill_after = kHang});
  EXPECT_FALSE(r.killed) << "the program did not end within " << kHang.count() << " s";
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r;
}

struct MeasuredRun {
  ProgramResult result;
  long peak_kib;
};

// The import, with its peak resident size in KiB as GNU time measures it. time starts the program
// from a small process of its own: started straight from this test process, the program would be
// charged this process's memory too (the kernel carries the peak of the spawning process over the
// exec).
MeasuredRun import_measured(const TempDir& dir, const std::string& root, const std::string& db) {
  const std::string report = dir.str() + "/peak-kib";
  ProgramResult r = import(root, db, {"time", "-f", "%M", "-o", report});
  std::string text = read_file(report);
  text.erase(text.find_last_not_of('\n') + 1);
  return {std::move(r), std::stol(text.substr(text.rfind('\n') + 1))};
}

// The peak of the program importing nothing: the floor of every memory bound.
long baseline_kib(const TempDir& dir) {
  const std::string db = dir.str() + "/baseline.db";
  make_velune_db(db);
  return import_measured(dir, dir.str() + "/no-such-root", db).peak_kib;
}

std::string accepted_line(int score) {
  return "normal,normal,normal,on,on,on=" + std::to_string(score) + ",0,0,50\n";
}

std::vector<std::string> scores_of(const std::string& db) {
  std::vector<std::string> rows = score_rows(db);
  for (std::string& row : rows) row = row.substr(0, row.find('|'));
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(HostileTreeTest, LinkLoopsAreNotFollowed) {
  TempDir dir;
  // Links below the score folder: to an ancestor, to the score folder, to themselves.
  const std::string root = dir.str() + "/loops";
  dir.write("loops/score/pack/song/chart.pts", accepted_line(1));
  dir.write("loops/songs/pack/song/chart.ptc", "chart");
  fs::create_directory_symlink("../..", root + "/score/pack/song/up");
  fs::create_directory_symlink("..", root + "/score/pack/top");
  fs::create_symlink("self", root + "/score/pack/song/self");
  // A score folder that is a link to the root that holds it: walked once, the link inside it is
  // not followed again.
  const std::string looped_root = dir.str() + "/looped";
  dir.write("looped/pack/song/chart.pts", accepted_line(2));
  dir.write("looped/songs/pack/song/chart.ptc", "chart");
  fs::create_directory_symlink(".", looped_root + "/score");
  // A score folder that is a link to itself cannot be examined: no jobs, and it is listed.
  const std::string self_root = dir.mkdir("self");
  fs::create_symlink("score", self_root + "/score");
  const std::string self_listed =
      "The importer was unable to read the following folders:\n"
      "Too many levels of symbolic links (os error 40) " +
      self_root + "/score\n";

  struct Case {
    std::string root;
    std::vector<std::string> scores;
    std::string listed;  // the folders not read, with their header
  };
  for (const Case& c :
       {Case{root, {"1"}, ""}, Case{looped_root, {"2"}, ""}, Case{self_root, {}, self_listed}}) {
    SCOPED_TRACE(c.root);
    const std::string db = c.root + ".db";
    make_velune_db(db);
    ProgramResult r = import(c.root, db);
    std::string expected = closing_texts({});
    expected.insert(expected.find("\nPress return"), c.listed);
    EXPECT_EQ(split_transcript(r.out).after, expected);
    EXPECT_EQ(scores_of(db), c.scores);
  }
}

TEST(HostileTreeTest, AFolderThatCannotBeListedIsLeftOutAndListed) {
  TempDir dir;
  // The whole tree is readable by everyone except the one folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string root = dir.str() + "/pelta";
  dir.write("pelta/score/open/song/chart.pts", accepted_line(1));
  dir.write("pelta/score/locked/open/song/chart.pts", accepted_line(2));
  dir.write("pelta/songs/open/song/chart.ptc", "chart");
  const std::string db_dir = dir.mkdir("velune");

  std::vector<std::string> launcher;
  if (geteuid() == 0) {
    // Root lists any folder whatever its mode; the program runs as nobody instead.
    launcher = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    ProgramResult probe = run_program({.input = "\n", .launcher = launcher});
    if (probe.exit_status != 101)
      GTEST_SKIP() << "the built program cannot be run as nobody here (status " << probe.exit_status
                   << ": " << probe.err << "), and root lists a folder whatever its mode";
    ASSERT_EQ(chown(db_dir.c_str(), 65534, 65534), 0) << std::strerror(errno);
  }
  // As the owner would: the locked folder's score file is imported too.
  make_velune_db(db_dir + "/all.db");
  import(root, db_dir + "/all.db");
  EXPECT_EQ(scores_of(db_dir + "/all.db"), (std::vector<std::string>{"1", "2"}));

  fs::permissions(root + "/score/locked", fs::perms::none);
  const std::string db = db_dir + "/velune.db";
  make_velune_db(db);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(db.c_str(), 65534, 65534), 0) << std::strerror(errno);
  }
  ProgramResult r = import(root, db, launcher);
  // The scores below it are left out, and the run says so after the charts.
  EXPECT_EQ(split_transcript(r.out).after,
            "\nDone\nThe importer was unable to open the following charts:\n"
            "The importer was unable to read the following folders:\n"
            "Permission denied (os error 13) " +
                root + "/score/locked\n\nPress return to close...\n");
  EXPECT_EQ(scores_of(db), (std::vector<std::string>{"1"}));

  // A dry run counts the folder as a problem, and the summary gives the number of such folders.
  ProgramResult dry = run_program({.args = {"--pelta", root, "--db", db, "--dry-run", "--no-wait"},
                                   .launcher = launcher,
                                   .kill_after = kHang});
  EXPECT_EQ(dry.exit_status, 1) << dry.err;
  const std::string listed =
      "The importer was unable to read the following folders:\n"
      "Permission denied (os error 13) " +
      root + "/score/locked\n";
  EXPECT_NE(dry.out.find(listed + "\nNo problem would end the import, but it would leave out the "
                                  "folders listed above.\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  Folders not read:"), std::string::npos) << dry.out;
  EXPECT_TRUE(std::regex_search(dry.out, std::regex("\n  Problems: +1\n"))) << dry.out;
}

// Creates an empty file (or one with content) quickly; the folder must exist.
void make_file(const std::string& path, std::string_view content = {}) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

TEST(HostileTreeTest, AFolderOfAHundredThousandEntries) {
  TempDir dir;
  // One score file with its chart, 1,000 whose charts are missing and, in the crowded tree only,
  // 98,999 entries that are not score files, all in one folder.
  constexpr int kMissing = 1000;
  constexpr int kEntries = 100'000;
  for (const char* name : {"crowded", "sparse0"}) {
    const std::string folder = dir.mkdir(std::string(name) + "/score/pack/song");
    dir.write(std::string(name) + "/songs/pack/song/chart.ptc", "chart");
    make_file(folder + "/chart.pts", accepted_line(7));
    for (int i = 0; i < kMissing; ++i) make_file(folder + "/m" + std::to_string(i) + ".pts");
  }
  const std::string crowded = dir.str() + "/crowded";
  for (int i = kMissing + 1; i < kEntries; ++i)
    make_file(crowded + "/score/pack/song/take" + std::to_string(i) + ".pts.bak");
  const std::string db = dir.str() + "/velune.db";
  make_velune_db(db);

  MeasuredRun run = import_measured(dir, crowded, db);
  Transcript t = split_transcript(run.result.out);
  ASSERT_FALSE(t.progress.empty());
  EXPECT_TRUE(is_progress_line(t.progress.back(), kMissing + 1, kMissing + 1)) << t.progress.back();
  EXPECT_EQ(std::count(t.after.begin(), t.after.end(), '\n'), kMissing + 5);
  EXPECT_EQ(scores_of(db), (std::vector<std::string>{"7"}));
  if (kMeasuresMemory) {
    // The entries that are not score files leave nothing behind: the run needs what the same
    // jobs need without them, give or take the allocator's slack.
    const std::string sparse_db = dir.str() + "/sparse.db";
    make_velune_db(sparse_db);
    const long sparse_kib = import_measured(dir, dir.str() + "/sparse0", sparse_db).peak_kib;
    EXPECT_LE(run.peak_kib, sparse_kib + 512);
  }
}

TEST(HostileTreeTest, ATreeTwentyLevelsDeep) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  // A score file at every level, each mapping to its own chart by its last three components.
  std::string level = "pelta/score";
  std::vector<std::string> expected;
  for (int depth = 1; depth <= 20; ++depth) {
    level += "/d" + std::to_string(depth);
    const std::string name = "c" + std::to_string(depth);
    dir.write(level + "/pack/song/" + name + ".pts", accepted_line(depth));
    dir.write("pelta/songs/pack/song/" + name + ".ptc", name);
    expected.push_back(std::to_string(depth));
  }
  std::sort(expected.begin(), expected.end());
  const std::string db = dir.str() + "/velune.db";
  make_velune_db(db);
  ProgramResult r = import(root, db);
  EXPECT_EQ(split_transcript(r.out).after, closing_texts({}));
  EXPECT_EQ(scores_of(db), expected);
}

TEST(HostileTreeTest, AScoreFileOfOne200MiBLine) {
  TempDir dir;
  const std::string root = dir.str() + "/pelta";
  dir.write("pelta/songs/pack/song/chart.ptc", "chart");
  const std::string score = dir.write("pelta/score/pack/song/chart.pts", "");
  {
    // One line that is not accepted, then one that is.
    constexpr std::size_t kLine = 200u << 20;
    std::string chunk(1 << 20, 'x');
    int fd = open(score.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t written = 0; written < kLine; written += chunk.size())
      ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    const std::string rest = "\n" + accepted_line(9);
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fd);
  }
  const std::string db = dir.str() + "/velune.db";
  make_velune_db(db);
  MeasuredRun run = import_measured(dir, root, db);
  EXPECT_EQ(split_transcript(run.result.out).after, closing_texts({}));
  EXPECT_EQ(scores_of(db), (std::vector<std::string>{"9"}));
  if (kMeasuresMemory) {
    // The line is held whole, once, in a buffer that grows by doubling.
    EXPECT_LE(run.peak_kib, baseline_kib(dir) + 400 * kMiB);
  }
}

}  // namespace
}  // namespace pelta::test
