// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelta::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file below the folder, creating its parent folders; returns its full path.
  std::string write(std::string_view relative, std::string_view content) const;
  // Creates a folder (and its parents) below the folder; returns its full path.
  std::string mkdir(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// The path with every slash turned into the platform's preferred separator, for texts that the
// program forms itself.
std::string native(std::string_view path);

// Writes content to path, replacing it.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Sets the last-modification time of path, as seconds and nanoseconds from 1970 (negative
// seconds before it); with follow false, that of a link itself. Throws when the system refuses.
void set_modification_time(const std::filesystem::path& path, std::int64_t seconds,
                           long nanoseconds, bool follow = true);

// Makes link a symbolic link to target (a folder or a file). Returns false where this system
// cannot make one, so that the test can be skipped: Windows without the right to make links.
// Under Wine, whose own links are not made, a Unix link is made instead, which Wine shows as a
// reparse point.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace pelta::test
