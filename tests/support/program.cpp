/*
 * Starts the program in a process group of its own, with pipes on its standard streams, and
 * gathers what it writes and how it ended. run_program prepares the descriptors, environment and
 * arguments, spawns, and closes the child's ends in the parent. One poll loop then feeds the
 * input, collects both outputs and decides on a kill, by kill_when or by the time limit. Only when
 * both outputs have ended and the input is dealt with does it reap the process and sort out
 * whether the kill was what ended it.
 */
#include "program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pelta::test {

// Without a line feed find gives npos, and the whole text is returned.
std::string ProgramResult::first_err_line() const { return err.substr(0, err.find('\n')); }

// The program this build made, unless PELTA2VELUNE_TEST_PROGRAM names another build of it (the
// packaging check runs the tests of the interactive run on the unpacked portable program).
std::string program_path() {
  // A variable that is set but empty counts as not set.
  const char* other = std::getenv("PELTA2VELUNE_TEST_PROGRAM");
  return other && *other ? other : PELTA2VELUNE_PROGRAM;
}

std::string answers(const std::string& root, const std::string& db, const std::string& wait) {
  return root + "\n" + db + "\n" + wait;
}

namespace {

// How often kill_when is asked while the program writes nothing.
constexpr int kCuePollMs = 2;

std::vector<std::string> child_environment(const ProgramRun& run) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
    for (const auto& [key, value] : run.env) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  // Added after the filter, so a run can still set DISPLAY or WAYLAND_DISPLAY itself.
  for (const auto& [key, value] : run.env) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies made by dup2. Were it to inherit the writing
  // end of its own standard input, it would never see the end of that input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  int broken[2] = {-1, -1};
  if (run.stdout_mode == ProgramRun::Stdout::Closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (run.stdout_mode == ProgramRun::Stdout::BrokenPipe) {
    // A pipe whose reading end is gone before the program writes anything.
    if (pipe2(broken, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    close(broken[0]);
    posix_spawn_file_actions_adddup2(&actions, broken[1], 1);
  } else if (run.stdout_mode == ProgramRun::Stdout::File) {
    // File actions run in the order they are added: the file is opened before the change of folder
    // below, so a relative stdout_path counts from the test's folder.
    posix_spawn_file_actions_addopen(&actions, 1, run.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!run.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, run.working_dir.c_str());

  std::vector<std::string> env = child_environment(run);
  std::vector<char*> envp;
  // The pointers lead into the strings of env, which must not grow or go away before the spawn;
  // the same holds for args and argv.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.launcher;
  args.push_back(program_path());
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A process group of its own, so that a kill reaches whatever a launcher started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes the group's number, which is what kill(-pid) below
  // relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid;
  // Searches PATH, so that a launcher can be given by its bare name.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  const auto started = std::chrono::steady_clock::now();
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (broken[1] >= 0) close(broken[1]);
  close(in[0]);
  // As long as the parent held a writing end, reading that output would never report its end. With
  // standard output sent elsewhere, this ends the unused pipe at once and result.out stays empty.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  // Feed standard input and drain both outputs together, so that no pipe fills up.
  ProgramResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  int held_in = -1;  // standard input kept open once all of the input is written
  // A program that ends without reading its input would otherwise take the test down with it; now
  // the write just fails.
  signal(SIGPIPE, SIG_IGN);
  const auto input_written = [&] {
    if (run.keep_stdin_open) {
      held_in = in_fd;
    } else {
      close(in_fd);
    }
    in_fd = -1;
  };
  if (run.input.empty()) input_written();
  int open_outputs = 2;
  while (open_outputs > 0 || in_fd >= 0) {
    // poll skips negative descriptors, so a finished stream is marked with -1 and keeps its place.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // -1 waits without limit, which holds only after a kill, when just the rest of the output is
    // to be collected.
    int wait_ms = -1;
    if (run.kill_when && !result.killed) {
      if (run.kill_when(result)) {
        kill(-pid, SIGKILL);
        result.killed = result.killed_on_cue = true;
      } else {
        wait_ms = kCuePollMs;
      }
    }
    if (!result.killed) {
      auto left = started + run.kill_after.value_or(kHangBound) - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        kill(-pid, SIGKILL);
        result.killed = true;
      } else {
        // Rounded up: 300 microseconds left become 1 ms, where 0 would make poll return at once,
        // over and over.
        const int left_ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
      }
    }
    int ready = poll(fds, 3, wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, and only the read that follows shows the end of the
      // output.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, run.input.data() + written, run.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write ends the feeding too: nobody is left to read the rest.
      if (n < 0 || written == run.input.size()) input_written();
    }
  }
  // Before the wait: a program that closed its outputs but still reads standard input ends only
  // when this does.
  if (held_in >= 0) close(held_in);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that ended by itself just before the kill was sent was not killed by it.
  if (result.killed && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    result.killed = result.killed_on_cue = false;
  // Only a kill at kHangBound fails the test here; a run with its own kill_after checks killed
  // itself.
  if (result.killed && !result.killed_on_cue && !run.kill_after) {
    ADD_FAILURE() << "the program was still running " << kHangBound.count()
                  << " s after its start and was killed; what it wrote to stderr:\n"
                  << result.err;
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace pelta::test
