// The portable program's stand-ins for glibc functions newer than 2.34
// (src/platform/posix/older_glibc.c), checked against glibc's own on this newer glibc.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" int __wrap__dl_find_object(void* pc, dl_find_object* result);
extern "C" std::uint32_t __wrap_arc4random();

namespace {

void* code_of(auto function) { return reinterpret_cast<void*>(function); }

[[gnu::noinline]] void in_program() { asm(""); }

// Every address that glibc's _dl_find_object places in an object gives the same answer from the
// stand-in: the same frame header (all the unwinder reads) and link map, an extent that holds the
// address; an address in no object is -1 from both.
TEST(OlderGlibcTest, FindsTheObjectOfAnAddressAsGlibcDoes) {
  void* library = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  int on_stack = 0;
  auto on_heap = std::make_unique<int>(0);
  static const int kInProgram = 1;
  struct Case {
    std::string what;
    void* pc;
  };
  const std::vector<Case> cases = {
      {"the program's code", code_of(&in_program)},
      {"the program's read-only data", const_cast<int*>(&kInProgram)},
      {"libc's printf", code_of(&std::printf)},
      {"libm's cos", code_of(static_cast<double (*)(double)>(&std::cos))},
      {"a library loaded later (zlib)", dlsym(library, "crc32")},
      {"the stack", &on_stack},
      {"the heap", on_heap.get()},
      {"address 0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object expected{};
    dl_find_object actual{};
    const int want = _dl_find_object(c.pc, &expected);
    ASSERT_EQ(__wrap__dl_find_object(c.pc, &actual), want);
    if (want != 0) continue;
    EXPECT_EQ(actual.dlfo_eh_frame, expected.dlfo_eh_frame);
    EXPECT_EQ(actual.dlfo_link_map, expected.dlfo_link_map);
    EXPECT_LE(actual.dlfo_map_start, c.pc);
    EXPECT_GT(actual.dlfo_map_end, c.pc);
  }
  dlclose(library);
}

// Words from the kernel's random source: among 256 random words of 32 bits, two repeats come with
// a chance far below one in a billion; a constant or a source stuck in place repeats at once.
TEST(OlderGlibcTest, RandomWordsDoNotRepeat) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 256; ++i) seen.insert(__wrap_arc4random());
  EXPECT_GE(seen.size(), 255U);
}

}  // namespace
