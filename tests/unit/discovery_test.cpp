/*
 * Checks how score files are found below a root's score folder and paired with their charts.
 * discover_jobs walks the folder, selects entries by name and gives each a chart path below songs,
 * by the mapping tested on chart_path_for. A selected path with too few components, or a name that
 * is not UTF-8, ends the run, while an absent score folder just gives no jobs. The path helpers
 * take the style as an argument, so both styles are tested on any system. platform::DirWalker is
 * tested on its own for depths, kinds, errors and the number of listings it holds open.
 */
#include "discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "diagnostics.hpp"
#include "path_components.hpp"
#include "platform/platform.hpp"
#include "run_end.hpp"
#include "temp_dir.hpp"

namespace pelta {
namespace {

namespace fs = std::filesystem;
using test::CapturedDiagnostics;
using test::TempDir;

struct MappingCase {
  std::string entry;  // below the root
  std::string chart;  // below the root; empty when the mapping ends the run
};

TEST(ChartPathForTest, KeepsTheLastThreeComponentsAndRenamesEveryScoreExtension) {
  const std::string root = test::native("/games/Rhythm");
  const std::string score_folder = test::native(root + "/score");
  // The last three components are kept and put below songs, so alice and a/b vanish. Each .pts
  // becomes .ptc wherever it stands, in folder names and in the middle of a name too: pa.ptsck
  // turns into pa.ptcck. With fewer than three components below score there is nothing to map to,
  // and the run ends.
  const MappingCase cases[] = {
      {"score/pack/song/chart.pts", "songs/pack/song/chart.ptc"},
      {"score/alice/pack/song/chart.pts", "songs/pack/song/chart.ptc"},
      {"score/a/b/pack/song/chart.pts", "songs/pack/song/chart.ptc"},
      {"score/pack/mix.ptsx/chart.pts", "songs/pack/mix.ptcx/chart.ptc"},
      {"score/pack/song/chart.pts.pts", "songs/pack/song/chart.ptc.ptc"},
      {"score/pack/song/.pts", "songs/pack/song/.ptc"},
      {"score/pa.ptsck/so.pts.ng/c.pts", "songs/pa.ptcck/so.ptc.ng/c.ptc"},
      {"score/song/chart.pts", ""},
      {"score/chart.pts", ""},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.entry);
    CapturedDiagnostics diagnostics;
    if (c.chart.empty()) {
      EXPECT_THROW(chart_path_for(root, score_folder, test::native(root + "/" + c.entry)),
                   RunEnded);
      EXPECT_EQ(diagnostics.message(), "unwrapped an absent value");
    } else {
      EXPECT_EQ(chart_path_for(root, score_folder, test::native(root + "/" + c.entry)),
                test::native(root + "/" + c.chart));
    }
  }
}

TEST(PathComponentsTest, SplitsAsThePlatformsDo) {
  using V = std::vector<std::string_view>;
  // The root is a component of its own; doubled separators, a closing one and an inner dot give
  // none. A leading dot survives, as the next check shows.
  EXPECT_EQ(path_components("/a//b/./c/", PathStyle::Posix), (V{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./a/b", PathStyle::Posix), (V{".", "a", "b"}));
  // A backslash is an ordinary character in a POSIX name.
  EXPECT_EQ(path_components("a\\b", PathStyle::Posix), (V{"a\\b"}));
  EXPECT_EQ(path_components("D:\\Games/Rhythm\\\\score", PathStyle::Windows),
            (V{"D:", "\\", "Games", "Rhythm", "score"}));
  EXPECT_EQ(path_components("\\\\server\\share\\x", PathStyle::Windows),
            (V{"\\\\server\\share", "\\", "x"}));
  EXPECT_EQ(path_components("\\\\?\\C:\\a/b\\c", PathStyle::Windows),
            (V{"\\\\?\\C:", "\\", "a/b", "c"}));
}

// A folder named with a separator at its end is the folder before it; a root stays a root.
TEST(PathComponentsTest, TrailingSeparatorsGoExceptARoots) {
  struct Case {
    std::string_view path;
    PathStyle style;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"lib/", PathStyle::Posix, "lib"},
      {"/games/lib//", PathStyle::Posix, "/games/lib"},
      {"/", PathStyle::Posix, "/"},
      {"//", PathStyle::Posix, "//"},
      {"lib\\", PathStyle::Posix, "lib\\"},
      {"lib /", PathStyle::Posix, "lib "},
      {"lib/.", PathStyle::Posix, "lib/."},
      {"./", PathStyle::Posix, "."},
      {"lib\\", PathStyle::Windows, "lib"},
      {"Z:\\games\\lib\\/", PathStyle::Windows, "Z:\\games\\lib"},
      {"Z:\\", PathStyle::Windows, "Z:\\"},
      {"Z:/", PathStyle::Windows, "Z:/"},
      {"\\\\?\\Z:\\lib\\", PathStyle::Windows, "\\\\?\\Z:\\lib"},
      {"\\\\?\\Z:\\", PathStyle::Windows, "\\\\?\\Z:\\"},
      {"\\\\server\\share\\", PathStyle::Windows, "\\\\server\\share\\"},
      {"\\\\server\\share\\lib\\", PathStyle::Windows, "\\\\server\\share\\lib"},
      {"lib", PathStyle::Windows, "lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(without_trailing_separators(c.path, c.style), c.trimmed);
  }
}

// The jobs' score paths below the root, in list order.
std::vector<std::string> score_paths(const std::vector<ImportJob>& jobs, const std::string& root) {
  std::vector<std::string> out;
  // Cuts the root and one separator, so root must come without a separator at its end.
  for (const ImportJob& job : jobs) out.push_back(job.score_path.substr(root.size() + 1));
  return out;
}

TEST(DiscoverJobsTest, SelectsScoreFilesByNameAtAnyDepthOfThreeOrMore) {
  TempDir dir;
  const std::string root = dir.str();
  dir.write("score/pack/song/chart.pts", "");
  dir.write("score/alice/pack/song/deep.pts", "");
  // The extension is compared with its case, so this name is not selected.
  dir.write("score/pack/song/CHART.PTS", "");
  dir.write("score/pack/song/notes.txt", "");
  dir.write("score/pack/song/x.pts.bak", "");
  dir.write("score/pack/song/x.pt", "");
  dir.write("score/pack/song/.pts", "");
  // Selection goes by name and not by kind: this folder becomes a job as well.
  dir.mkdir("score/pack/song/folder.pts");
  std::vector<ImportJob> jobs = discover_jobs(root).jobs;
  std::map<std::string, std::string> by_score;
  for (const ImportJob& job : jobs) by_score[job.score_path] = job.chart_path;
  std::map<std::string, std::string> expected;
  for (const auto& [score, chart] : std::map<std::string, std::string>{
           {"/score/pack/song/chart.pts", "/songs/pack/song/chart.ptc"},
           {"/score/alice/pack/song/deep.pts", "/songs/pack/song/deep.ptc"},
           {"/score/pack/song/.pts", "/songs/pack/song/.ptc"},
           {"/score/pack/song/folder.pts", "/songs/pack/song/folder.ptc"},
       })
    expected[root + test::native(score)] = root + test::native(chart);
  EXPECT_EQ(by_score, expected);
  // The map would hide a score listed twice, so the count is compared too.
  EXPECT_EQ(jobs.size(), expected.size());
}

TEST(DiscoverJobsTest, MissingEmptyOrFileScoreFolderGivesNoJobsAndNoFailure) {
  TempDir missing, empty, file, root_is_file;
  empty.mkdir("score");
  file.write("score", "not a folder");
  root_is_file.write("root", "not a folder");
  // The last root runs through a plain file, which POSIX reports as ENOTDIR and not as ENOENT; it
  // has to count as a missing score folder all the same.
  for (const std::string& root :
       {missing.str(), empty.str(), file.str(), root_is_file.str() + test::native("/root")}) {
    SCOPED_TRACE(root);
    const Discovery found = discover_jobs(root);
    EXPECT_TRUE(found.jobs.empty());
    EXPECT_TRUE(found.walk_failures.empty()) << found.walk_failures.front().error.describe();
  }
}

// The score files below score/, in the order a pre-order walk over the system's listings gives.
void reference_walk(const fs::path& folder, const fs::path& root, std::vector<std::string>& out) {
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().ends_with(".pts"))
      out.push_back(fs::relative(e.path(), root).string());
    // is_directory follows links, so links are ruled out separately, as discover_jobs does not
    // enter them either.
    if (e.is_directory() && !e.is_symlink()) reference_walk(e.path(), root, out);
  }
}

TEST(DiscoverJobsTest, KeepsTheListingOrderInPreOrderAlsoBeyondTenOpenListings) {
  TempDir dir;
  // Siblings at every level of a tree fourteen folders deep, so that listings must be read ahead.
  std::string path = "score";
  for (int level = 0; level < 14; ++level) {
    for (const char* name : {"b", "a", "c.pts", "z.pts", "m"}) {
      // A score file needs three components below score. At level 2 the path is score/deep0/deep1,
      // so b.pts there is the third; higher up it would end the run.
      if (level >= 2) dir.write(path + "/" + name + ".pts", "");
      dir.mkdir(path + "/" + name + "dir");
    }
    path += "/deep" + std::to_string(level);
  }
  dir.write(path + "/last.pts", "");
  std::vector<std::string> expected;
  reference_walk(dir.path() / "score", dir.path(), expected);
  // Makes sure that there is enough to compare: levels 2 to 13 give 12 * 5 = 60 files, and
  // last.pts makes 61.
  ASSERT_GT(expected.size(), 50u);
  // Compared unsorted: both walks list the same unchanged folders, so the order of the system's
  // listings has to come through.
  EXPECT_EQ(score_paths(discover_jobs(dir.str()).jobs, dir.str()), expected);
}

TEST(DiscoverJobsTest, LinksBelowTheScoreFolderAreNotFollowedButTheScoreFolderItselfIs) {
  TempDir dir;
  dir.write("elsewhere/p/s/hidden.pts", "");
  dir.write("real/pack/song/a.pts", "");
  if (!test::make_symlink(dir.path() / "elsewhere", dir.path() / "real/pack/linked"))
    GTEST_SKIP() << "this system cannot make links here";
  // The link's own name ends in .pts, so it becomes a job, but hidden.pts behind it must not.
  ASSERT_TRUE(test::make_symlink(dir.path() / "elsewhere", dir.path() / "real/pack/song/dir.pts"));
  ASSERT_TRUE(
      test::make_symlink(dir.path() / "real/pack/song/a.pts", dir.path() / "real/pack/song/b.pts"));
  ASSERT_TRUE(test::make_symlink(dir.path() / "real", dir.path() / "score"));
  std::vector<std::string> found = score_paths(discover_jobs(dir.str()).jobs, dir.str());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{test::native("score/pack/song/a.pts"),
                                             test::native("score/pack/song/b.pts"),
                                             test::native("score/pack/song/dir.pts")}));
}

TEST(DiscoverJobsTest, SameChartFromTwoPlayersGivesTwoJobs) {
  TempDir dir;
  dir.write("score/alice/p/s/c.pts", "");
  dir.write("score/bob/p/s/c.pts", "");
  std::vector<ImportJob> jobs = discover_jobs(dir.str()).jobs;
  ASSERT_EQ(jobs.size(), 2u);
  // The player's folder is not among the last three components, so both scores map to one chart
  // and neither job is dropped. Only charts are compared, so it does not matter which player is
  // listed first.
  EXPECT_EQ(jobs[0].chart_path, dir.str() + test::native("/songs/p/s/c.ptc"));
  EXPECT_EQ(jobs[1].chart_path, jobs[0].chart_path);
}

TEST(DiscoverJobsTest, RootEndingInSeparatorKeepsTheDoubledSeparator) {
  TempDir dir;
  dir.write("score/p/s/c.pts", "");
  std::vector<ImportJob> jobs = discover_jobs(dir.str() + test::native("/")).jobs;
  ASSERT_EQ(jobs.size(), 1u);
  // The root is joined as text and not tidied: a root of x/ gives x//score/p/s/c.pts.
  EXPECT_EQ(jobs[0].score_path, dir.str() + test::native("//score/p/s/c.pts"));
  EXPECT_EQ(jobs[0].chart_path, dir.str() + test::native("//songs/p/s/c.ptc"));
}

TEST(DiscoverJobsTest, FatalTreesEndTheRunWithAnAbsentValue) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
  };
  // Even a folder such as score/s/x.pts is selected and mapped, and two components are too few.
  // The UTF-8 rule also covers entries that would not be selected: the byte ff occurs in no valid
  // UTF-8, and c3 needs a continuation byte, which ( is not.
  const Case cases[] = {
      {"score file one level down", [](const TempDir& d) { d.write("score/c.pts", ""); }},
      {"score file two levels down", [](const TempDir& d) { d.write("score/s/c.pts", ""); }},
      {"folder named like a score file two levels down",
       [](const TempDir& d) { d.mkdir("score/s/x.pts"); }},
#ifndef _WIN32
      // Names are bytes here; Windows names are UTF-16 (see windows_platform_test.cpp).
      {"name that is not UTF-8, on a file never selected",
       [](const TempDir& d) { d.write("score/p/s/\xff.txt", ""); }},
      {"name that is not UTF-8, on a folder", [](const TempDir& d) { d.mkdir("score/\xc3("); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Each tree also holds one good score, so the run ends in spite of a usable job.
    dir.write("score/p/s/good.pts", "");
    c.make(dir);
    CapturedDiagnostics diagnostics;
    EXPECT_THROW(discover_jobs(dir.str()), RunEnded);
    EXPECT_EQ(diagnostics.message(), "unwrapped an absent value");
  }
}

TEST(DirWalkerTest, NeverHoldsMoreThanTenListingsOpen) {
  TempDir dir;
  std::string path = "start";
  for (int level = 0; level < 25; ++level) {
    dir.write(path + "/f", "");
    path += "/d";
  }
  platform::DirWalker walker(dir.str() + "/start");
  std::size_t entries = 0, most_open = 0;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value());
    ++entries;
    most_open = std::max(most_open, walker.open_listings());
  }
  // The start itself, 25 files f and 24 folders d make 50; a 25th d is not created, because no
  // file is written into it.
  EXPECT_EQ(entries, 1u + 25u * 2u - 1u);
  // Equality shows that the limit is reached in this tree and not merely kept.
  EXPECT_EQ(most_open, platform::DirWalker::kMaxOpenListings);
}

TEST(DirWalkerTest, YieldsOneErrorForAMissingStart) {
  TempDir dir;
  platform::DirWalker walker(dir.str() + "/missing");
  auto first = walker.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().error.os_code(), ENOENT);
  EXPECT_EQ(first->error().path, dir.str() + "/missing");
  // The walk is over after the error, so a loop on next() ends.
  EXPECT_FALSE(walker.next().has_value());
}

TEST(DirWalkerTest, ReportsDepthsKindsAndNames) {
  TempDir dir;
  dir.write("start/a/file", "");
  if (!test::make_symlink(dir.path() / "start/a", dir.path() / "start/link"))
    GTEST_SKIP() << "this system cannot make links here";
  platform::DirWalker walker(dir.str() + "/start");
  std::map<std::string, std::pair<platform::EntryKind, std::size_t>> seen;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value());
    seen[std::string((*item)->name())] = {(*item)->kind, (*item)->depth};
  }
  using K = platform::EntryKind;
  // The start has depth 0. The link points to a folder but is reported as K::Link.
  EXPECT_EQ(seen, (std::map<std::string, std::pair<K, std::size_t>>{{"start", {K::Folder, 0}},
                                                                    {"a", {K::Folder, 1}},
                                                                    {"file", {K::File, 2}},
                                                                    {"link", {K::Link, 1}}}));
}

}  // namespace
}  // namespace pelta
