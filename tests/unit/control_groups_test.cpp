// The memory a container or a service may still use, read from its control groups as the kernel
// lays them out: version 2, version 1's memory hierarchy, both at once, a container's own view.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/reading.hpp"
#include "temp_dir.hpp"

namespace pelta {
namespace {

using test::TempDir;

// The fourth field is the part of the hierarchy that the mount shows, the fifth the place where it
// appears. The type follows the lone dash, because the number of fields such as shared:4 before it
// varies; the container cases below have none.
constexpr const char* kUnifiedMount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// A version 1 mount lists its controllers in the last field, here memory, which tells it from the
// mount of another controller.
constexpr const char* kMemoryMount =
    "41 33 0:37 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:20 - cgroup "
    "cgroup rw,memory\n";
// Mounts that are no control groups: they have to be passed over, and alone they mean that there
// is no limit to read.
constexpr const char* kOtherMounts =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";

// What version 1 writes for a group without a limit.
constexpr const char* kNoLimitV1 = "9223372036854771712\n";

struct Case {
  const char* what;
  // Each line holds a number, the controllers and the group's path; 0 with an empty middle, as in
  // 0::/a, marks version 2.
  std::string cgroup;                                      // /proc/self/cgroup
  std::string mountinfo;                                   // /proc/self/mountinfo
  std::vector<std::pair<std::string, std::string>> files;  // below the root: path, content
  // Absent when no limit applies, whereas 0 means a limit that is used up.
  std::optional<std::uint64_t> left;
};

// Each group from the process's own up to the top of the mount leaves its limit less its use, and
// the smallest counts. In the second case app leaves 100000000 - 30000000 = 70000000, but
// user.slice leaves 50000000 - 45000000 = 5000000, which is the answer.
TEST(ControlGroupsTest, TheLeastThatAnyGroupAboveTheProcessLeaves) {
  // No leading slash, as the files are created below the temporary root.
  const std::string v2 = "sys/fs/cgroup";
  const std::string v1 = "sys/fs/cgroup/memory";
  // A missing or unlimited limit sets no bound, yet a missing use beside a real limit counts as
  // nothing left. Use above the limit gives 0, where an unsigned 1000 - 4096 would wrap to a huge
  // number. In the container case the mount's root /docker/abc is taken off the group's path, so
  // the limits are read at /worker (9000 left) and at the mount itself (1000 left). For /../other
  // the files lie where simply joining the paths would lead, and reading them would give 10.
  const Case cases[] = {
      {"version 2: the service's own limit",
       "0::/system.slice/game.service\n",
       std::string(kOtherMounts) + kUnifiedMount,
       {{v2 + "/system.slice/game.service/memory.max", "100000000\n"},
        {v2 + "/system.slice/game.service/memory.current", "30000000\n"},
        {v2 + "/system.slice/memory.max", "max\n"},
        {v2 + "/system.slice/memory.current", "900000000\n"},
        {v2 + "/memory.current", "5000000000\n"}},
       70'000'000},
      {"version 2: a group above is nearer its limit",
       "0::/user.slice/app\n",
       kUnifiedMount,
       {{v2 + "/user.slice/app/memory.max", "100000000\n"},
        {v2 + "/user.slice/app/memory.current", "30000000\n"},
        {v2 + "/user.slice/memory.max", "50000000\n"},
        {v2 + "/user.slice/memory.current", "45000000\n"}},
       5'000'000},
      {"version 2: no limit anywhere",
       "0::/user.slice/app\n",
       kUnifiedMount,
       {{v2 + "/user.slice/app/memory.max", "max\n"},
        {v2 + "/user.slice/app/memory.current", "30000000\n"}},
       std::nullopt},
      {"version 2: the use beyond the limit leaves nothing",
       "0::/a\n",
       kUnifiedMount,
       {{v2 + "/a/memory.max", "1000\n"}, {v2 + "/a/memory.current", "4096\n"}},
       0},
      {"version 1: the memory hierarchy, beside version 2 without memory",
       "4:memory:/process_api/x\n1:cpu:/\n0::/\n",
       std::string(kUnifiedMount) + kMemoryMount,
       {{v1 + "/memory.limit_in_bytes", kNoLimitV1},
        {v1 + "/memory.usage_in_bytes", "8000000000\n"},
        {v1 + "/process_api/memory.limit_in_bytes", kNoLimitV1},
        {v1 + "/process_api/memory.usage_in_bytes", "90000000\n"},
        {v1 + "/process_api/x/memory.limit_in_bytes", "67108864\n"},
        {v1 + "/process_api/x/memory.usage_in_bytes", "41943040\n"}},
       25'165'824},
      {"version 1: memory mounted with another controller",
       "5:cpuacct,memory:/job\n",
       "41 33 0:37 / /sys/fs/cgroup/cpuacct,memory rw shared:20 - cgroup cgroup "
       "rw,cpuacct,memory\n",
       {{"sys/fs/cgroup/cpuacct,memory/job/memory.limit_in_bytes", "2000\n"},
        {"sys/fs/cgroup/cpuacct,memory/job/memory.usage_in_bytes", "500\n"}},
       1500},
      {"version 1: no limit anywhere",
       "4:memory:/x\n",
       kMemoryMount,
       {{v1 + "/x/memory.limit_in_bytes", kNoLimitV1}, {v1 + "/x/memory.usage_in_bytes", "9\n"}},
       std::nullopt},
      {"both at once: the least",
       "4:memory:/x\n0::/y\n",
       std::string(kUnifiedMount) + kMemoryMount,
       {{v1 + "/x/memory.limit_in_bytes", "5000\n"},
        {v1 + "/x/memory.usage_in_bytes", "1000\n"},
        {v2 + "/y/memory.max", "3000\n"},
        {v2 + "/y/memory.current", "1000\n"}},
       2000},
      {"a container's mount shows the hierarchy from the container's group",
       "0::/docker/abc/worker\n",
       "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{v2 + "/worker/memory.max", "10000\n"},
        {v2 + "/worker/memory.current", "1000\n"},
        {v2 + "/memory.max", "4000\n"},
        {v2 + "/memory.current", "3000\n"}},
       1000},
      {"a group outside the container's view is not read",
       "0::/../other\n",
       "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/other/memory.max", "10\n"}, {"sys/fs/other/memory.current", "0\n"}},
       std::nullopt},
      {"a mount point with a space, as mountinfo writes it",
       "0::/a\n",
       "30 25 0:26 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup v2/a/memory.max", "700\n"}, {"sys/fs/cgroup v2/a/memory.current", "100\n"}},
       600},
      {"a use that cannot be read leaves nothing",
       "0::/a\n",
       kUnifiedMount,
       {{v2 + "/a/memory.max", "700\n"}},
       0},
      {"no control groups at all", "", kOtherMounts, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case, so that no group's files from an earlier one are left to be
    // read.
    TempDir root;
    // The temporary folder plays the part of /: memory_left_in_control_groups is given it below
    // and looks for proc and sys inside it.
    root.write("proc/self/cgroup", c.cgroup);
    root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, content] : c.files) root.write(path, content);
    EXPECT_EQ(platform::memory_left_in_control_groups(root.str()), c.left);
  }
  // Without /proc, nothing can be told.
  TempDir empty;
  EXPECT_EQ(platform::memory_left_in_control_groups(empty.str()), std::nullopt);
}

}  // namespace
}  // namespace pelta

#endif  // _WIN32
