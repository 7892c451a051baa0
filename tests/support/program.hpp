// Runs the built program as a user would, headless: the two paths and the return key come from
// standard input, and what it writes is captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelta::test {

struct ProgramRun {
  std::string input;                                     // everything standard input holds
  std::vector<std::pair<std::string, std::string>> env;  // variables to set
  enum class Stdout { Captured, Closed, BrokenPipe, File };
  Stdout stdout_mode = Stdout::Captured;
  std::string stdout_path;  // with Stdout::File
};

struct ProgramResult {
  int exit_status = -1;  // -1 when the program was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  // The first line of standard error, without its line feed.
  std::string first_err_line() const;
};

// The path of the built pelta2velune.
std::string program_path();

// Runs it with DISPLAY and WAYLAND_DISPLAY removed, so that the choosers read standard input.
ProgramResult run_program(const ProgramRun& run);

// The standard input that answers both choosers and the wait for return.
std::string answers(const std::string& root, const std::string& db, const std::string& wait = "\n");

}  // namespace pelta::test
