// The page cache for the cold-cache benchmark: empties it of the listed files, or reads them as
// fast as a cold disk allows, the floor of a cold import's reading.
//
//   page_cache evict < LIST    drops the cached pages of every file (POSIX_FADV_DONTNEED); the
//                              folders and inodes stay cached
//   page_cache read < LIST     reads every file whole, in order, with the next 64 files asked
//                              for ahead (POSIX_FADV_WILLNEED) so the disk serves many at once
//
// LIST holds one path per line. Prints nothing; a file that cannot be opened is counted and the
// count is printed to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kAhead = 64;

int open_file(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int evict(const std::vector<std::string>& paths) {
  int failed = 0;
  for (const std::string& path : paths) {
    const int fd = open_file(path);
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) ++failed;
    if (fd >= 0) ::close(fd);
  }
  return failed;
}

int read_ahead(const std::vector<std::string>& paths) {
  int failed = 0;
  std::deque<int> ahead;  // open files asked for, in list order; -1 for one that failed
  std::size_t next = 0;
  std::vector<char> buffer(1 << 20);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (; next < paths.size() && next < i + kAhead; ++next) {
      const int fd = open_file(paths[next]);
      if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
      ahead.push_back(fd);
    }
    const int fd = ahead.front();
    ahead.pop_front();
    if (fd < 0) {
      ++failed;
      continue;
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "evict" && mode != "read") {
    std::cerr << "usage: page_cache evict|read < LIST\n";
    return 2;
  }
  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) paths.push_back(line);
  const int failed = mode == "evict" ? evict(paths) : read_ahead(paths);
  if (failed > 0) std::cerr << "page_cache: " << failed << " files could not be opened\n";
  return 0;
}
