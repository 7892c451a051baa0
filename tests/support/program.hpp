// Runs the built program as a user would, headless: the two paths and the return key come from
// standard input, and what it writes is captured.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelta::test {

// Whether the fault injector (support/fault_injector.c) can be preloaded into the program. Not on
// Windows, which has no preloading; and not in a sanitized build, whose runtime wants to be first
// among the program's libraries: an injector in front of it is not a pairing these tests vouch for.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
inline constexpr bool kPreloadWorks = false;
#else
inline constexpr bool kPreloadWorks = true;
#endif

struct ProgramResult;

// No run waits for ever: a program still running this long after its start is taken to hang. It
// is killed and the test fails, unless the run set a kill_after of its own (and checks killed).
inline constexpr std::chrono::seconds kHangBound{60};

struct ProgramRun {
  std::vector<std::string> args;  // the program's arguments
  std::string input;              // everything standard input holds
  // Keeps standard input open after the input, until the program ends: a program waiting for
  // return then waits until it is killed.
  bool keep_stdin_open = false;
  std::vector<std::pair<std::string, std::string>> env;  // variables to set
  std::string working_dir;  // the program's working folder; empty: the test's own
  enum class Stdout { Captured, Closed, BrokenPipe, File };
  Stdout stdout_mode = Stdout::Captured;
  std::string stdout_path;  // with Stdout::File
  // A command that starts the program, its arguments coming before the program's path: setpriv
  // to run it as another user, prlimit to limit it. Empty: the program is started directly.
  std::vector<std::string> launcher;
  // When set, the program (with whatever a launcher started) is killed with SIGKILL this long
  // after its start. When not, kHangBound applies, and a kill fails the test.
  std::optional<std::chrono::microseconds> kill_after;
  // When set, asked after every piece of output and every few milliseconds while the program
  // runs, with what it has written so far: once it answers true, the program is killed with
  // SIGKILL. Ties a kill to the program's own progress (rows committed, lines drawn) rather than
  // to the clock; kill_after still bounds the wait for it.
  std::function<bool(const ProgramResult& so_far)> kill_when;
};

struct ProgramResult {
  int exit_status = -1;  // -1 when the program was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool killed = false;         // true when the program was killed (kill_after or kill_when)
  bool killed_on_cue = false;  // true when kill_when answered true and the program was killed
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
