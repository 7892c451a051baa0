/*
 * Checks that TempDir makes missing parent folders and removes its tree at scope end.
 */
#include "temp_dir.hpp"

#include <gtest/gtest.h>
TEST(TempDirTest, WritesAndRemovesItsFolder) {
  std::filesystem::path kept;
  {
    pelta::test::TempDir dir;
    kept = dir.path();
    dir.write("a/b.txt", "x");
    EXPECT_EQ(pelta::test::read_file(kept / "a/b.txt"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}
