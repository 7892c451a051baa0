// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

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

// Writes content to path, replacing it.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

}  // namespace pelta::test
