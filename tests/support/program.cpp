#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pelta::test {

std::string ProgramResult::first_err_line() const { return err.substr(0, err.find('\n')); }

std::string program_path() { return PELTA2VELUNE_PROGRAM; }

std::string answers(const std::string& root, const std::string& db, const std::string& wait) {
  return root + "\n" + db + "\n" + wait;
}

namespace {

std::vector<std::string> child_environment(const ProgramRun& run) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
    for (const auto& [key, value] : run.env) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : run.env) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  int in[2], out[2], err[2];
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
    posix_spawn_file_actions_addopen(&actions, 1, run.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env = child_environment(run);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program_path();
  char* argv[] = {path.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (broken[1] >= 0) close(broken[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  // Feed standard input and drain both outputs together, so that no pipe fills up.
  ProgramResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  signal(SIGPIPE, SIG_IGN);
  if (run.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int open_outputs = 2;
  while (open_outputs > 0 || in_fd >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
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
      if (n < 0 || written == run.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace pelta::test
