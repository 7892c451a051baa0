/*
 * Makes a tree of score files and charts from a seed and counts, as it goes, what an import of the
 * tree should meet. make_pelta_tree works in three passes: it settles which charts are missing and
 * how large each is, writes the charts, then writes the score files, whose totals need the tables
 * of the first pass. Draws come from short-lived Random generators picked by seed, stream and
 * index, so skipping the chart files shifts no other value. Files go through write_whole, once
 * make_parent has made their folder.
 */
#include "pelta_tree.hpp"

#ifdef _WIN32
#include <chrono>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace pelta::test {
namespace {

constexpr std::size_t kChartsPerSong = 3;
constexpr std::size_t kSongsPerPack = 25;
constexpr const char* kChartNames[kChartsPerSong] = {"normal", "hard", "extreme"};
constexpr std::int64_t kFirstPlay = 1'600'000'000;  // 2020-09-13

// Every entity draws from a generator of its own, so the tree's shape does not depend on which
// parts of it are written (the twin without charts, or without accepted lines, is the same tree).
class Random {
 public:
  Random(std::uint64_t seed, std::uint64_t stream, std::uint64_t index)
      : state_(seed * 0x9E3779B97F4A7C15ull ^ stream * 0xBF58476D1CE4E5B9ull ^
               (index + 1) * 0x94D049BB133111EBull) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // low must not exceed high. between(90, 240) takes the draw modulo 151 and adds 90.
  std::size_t between(std::size_t low, std::size_t high) {  // inclusive
    return low + static_cast<std::size_t>(next() % (high - low + 1));
  }
  // The top 53 bits, as many as a double holds exactly, become a fraction in [0, 1): a share of 0
  // never hits, a share of 1 always does.
  bool chance(double share) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < share; }

 private:
  std::uint64_t state_;
};

// Keeps apart the draws made for one index: otherwise chart 7's size and score file 7's lines
// would start from the same number.
enum Stream : std::uint64_t { kMissing = 1, kLines = 2, kChartSize = 3, kChartText = 4 };

void write_whole(const std::string& path, std::string_view content, std::int64_t mtime = -1) {
#ifdef _WIN32
  {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  if (mtime >= 0)
    std::filesystem::last_write_time(
        path,
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Set after the last write, because each write would move the time again. A negative mtime
  // leaves the time of writing.
  if (mtime >= 0) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd, times);
  }
  ::close(fd);
#endif
}

// Creates the folder that holds path, remembering the last one made.
void make_parent(const std::string& path, std::string& last_made) {
  // path must contain a slash; without one the whole path would be made as a folder.
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent == last_made) return;
  std::filesystem::create_directories(parent);
  last_made = parent;
}

std::string number(std::size_t value, int width) {
  std::string digits = std::to_string(value);
  // Pads but never cuts: number(7, 3) is 007, number(1234, 3) is 1234.
  if (digits.size() < static_cast<std::size_t>(width))
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

// pack/song/chart of base score file k, without extension.
std::string chart_stem(std::size_t k) {
  // For k = 80 the song is 26, the pack 26 / 25 = 1 and the chart 80 % 3 = 2: Pack 001/Song
  // 00026/extreme.
  std::size_t song = k / kChartsPerSong;
  return "Pack " + number(song / kSongsPerPack, 3) + "/Song " + number(song, 5) + "/" +
         kChartNames[k % kChartsPerSong];
}

}  // namespace

PeltaTree make_pelta_tree(const std::string& root, const PeltaTreeOptions& o) {
  if (o.score_files == 0) throw std::invalid_argument("a tree needs score files");
  PeltaTree tree;
  tree.score_files = o.score_files;
  // Rounded down: 1000 files with a share of 0.1 give 100 deeper and 900 base files. The share
  // must leave at least one base file, since base is a divisor below.
  const std::size_t deeper =
      static_cast<std::size_t>(static_cast<double>(o.score_files) * o.deeper);
  const std::size_t base = o.score_files - deeper;

  // Which charts exist, and how big each is.
  std::vector<bool> missing(base);
  std::vector<std::size_t> chart_size(base);
  for (std::size_t k = 0; k < base; ++k) {
    missing[k] = Random(o.seed, kMissing, k).chance(o.missing_charts);
    chart_size[k] = Random(o.seed, kChartSize, k).between(o.min_chart_bytes, o.max_chart_bytes);
  }
  const std::size_t large = std::min(o.large_charts, base);
  // Puts each large chart in the middle of its equal stretch: with base 900 and 3 large charts, at
  // 150, 450 and 750, of 3, 9 and 3 MiB. One that falls on a missing chart is not written.
  for (std::size_t n = 0; n < large; ++n)
    chart_size[(2 * n + 1) * base / (2 * large)] = std::size_t{n % 2 == 0 ? 3u : 9u} << 20;

  std::string last_made;
  std::string content;
  for (std::size_t k = 0; k < base; ++k) {
    if (missing[k]) continue;
    ++tree.charts;
    tree.largest_chart = std::max(tree.largest_chart, chart_size[k]);
    // Comes after the counting, so that the totals are the same whether or not the charts are
    // written.
    if (!o.write_charts) continue;
    // Chart text: a header and lines of note data, as bytes only the hash looks at.
    Random random(o.seed, kChartText, k);
    content = "#TITLE Song " + number(k / kChartsPerSong, 5) + "\r\n#BPM " +
              std::to_string(random.between(90, 240)) + "\r\n";
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t measure = 0; content.size() < chart_size[k]; ++measure) {
      std::uint64_t bits = random.next();
      content += number(measure, 6);
      content += ':';
      for (int i = 0; i < 16; ++i, bits >>= 4) content += kDigits[bits & 15];
      content += "\r\n";
    }
    // The loop stops at or past the wanted size, usually inside a line; the cut makes the file
    // exactly as long as the totals say.
    content.resize(chart_size[k]);
    std::string path = root + "/songs/" + chart_stem(k) + ".ptc";
    make_parent(path, last_made);
    write_whole(path, content);
  }

  for (std::size_t i = 0; i < o.score_files; ++i) {
    // The first `base` files are one per chart; the rest sit in players' folders, one or two
    // levels deeper, each sharing the chart of a base file.
    std::size_t k = i < base ? i : (i - base) % base;
    std::string path = root + "/score/";
    if (i >= base) {
      std::size_t j = i - base;
      // The number goes up once every base chart has been used, so no path repeats: with base 400,
      // j = 450 is chart 50 in guest01, while j = 50 is the same chart in guest00.
      std::string player = "guest" + number(j / base, 2);
      path += (j % 2 == 0 ? player : "profiles/" + player) + "/";
    }
    path += chart_stem(k) + ".pts";

    // Indexed by score file, not by chart, so files that share a chart still get lines of their
    // own.
    Random random(o.seed, kLines, i);
    std::size_t accepted = random.between(o.min_lines, o.max_lines);
    content = "# written by pelta\n";
    for (std::size_t line = 0; line < accepted; ++line) {
      bool hard = random.chance(0.5);
      std::string prefix = hard ? "hard,normal,normal,on,on,on" : "normal,normal,normal,on,on,on";
      // Not accepted: the prefix's first letter in upper case (the line keeps its length).
      if (!o.accepted) prefix[0] = hard ? 'H' : 'N';
      content += prefix + "=" + std::to_string(random.between(0, 10'000'000)) + "," +
                 std::to_string(random.between(0, 30)) + "," +
                 std::to_string(random.between(0, 5)) + "," +
                 std::to_string(random.between(0, 100)) + "." + number(random.between(0, 99), 2);
      if (random.chance(0.2)) content += "=replay" + std::to_string(random.next() % 1000);
      content += '\n';
      // One of the other lines: it is not counted in accepted, so no total includes it.
      if (random.chance(0.3)) content += "hard,normal,normal,on,on,off=1,2,3,4\n";
    }
    tree.rows += accepted;
    if (missing[k]) {
      ++tree.missing_jobs;
    } else {
      tree.imported_rows += accepted;
      // Counted per score file: a 20,000-byte chart shared by two of them adds 40,000 and is
      // listed twice in hashed_charts.
      tree.hashed_bytes += chart_size[k];
      tree.hashed_charts.push_back(root + "/songs/" + chart_stem(k) + ".ptc");
    }
    make_parent(path, last_made);
    // Gives every score file its own time, 613 s after the one before: file 2 gets 1,600,001,226.
    write_whole(path, content, kFirstPlay + static_cast<std::int64_t>(i) * 613);
  }
  // The loop counted the lines before knowing whether they are accepted. Jobs and hashed bytes
  // stay, as the charts are still there.
  if (!o.accepted) tree.rows = tree.imported_rows = 0;
  return tree;
}

}  // namespace pelta::test
