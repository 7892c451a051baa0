// Running the built program with the fault injector (support/fault_injector.c) preloaded: which
// calls it counts and fails, and the calls a run made, read back from its log.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelta::test {

struct Fault {
  std::string calls = "all";       // the classes counted, as PELTA_FAULT_CALLS takes them
  std::vector<std::string> paths;  // counted only on paths containing one of these; none: all
  long nth = 0;                    // the counted call that fails, from 1; 0: none
  std::vector<long> also;          // further counted calls that fail (with nth set)
  int error = EIO;
  bool for_good = false;     // every counted call after the nth fails too
  bool each_file = false;    // each path counted on its own: the nth call of every file fails
  long long from_byte = -1;  // a read that would deliver this byte of its file or later fails
  std::string log;           // a file that lists every counted call
  bool no_kinds = false;     // listings give no kinds, so the walker asks for each with lstat
  bool kill = false;         // the nth counted call kills the program (SIGKILL) instead of failing
  // Fifos through which each counted call is told ("class path" lines) and then waits for one
  // byte before it goes ahead (CallsHeld); empty: none.
  std::string tell;
  std::string wait;
};

// The environment that preloads the injector with this fault. A sanitized program wants its
// runtime first among the libraries and is told not to insist on it.
inline std::vector<std::pair<std::string, std::string>> fault_environment(const Fault& fault) {
  std::string paths;
  for (const std::string& p : fault.paths) paths += (paths.empty() ? "" : "|") + p;
  std::string nth = std::to_string(fault.nth);
  for (long more : fault.also) nth += "," + std::to_string(more);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", PELTA2VELUNE_FAULT_INJECTOR},
          {"PELTA_FAULT_CALLS", fault.calls},
          {"PELTA_FAULT_PATHS", paths},
          {"PELTA_FAULT_NTH", nth},
          {"PELTA_FAULT_ERRNO", std::to_string(fault.error)},
          {"PELTA_FAULT_FOR_GOOD", fault.for_good ? "1" : "0"},
          {"PELTA_FAULT_EACH_FILE", fault.each_file ? "1" : "0"},
          {"PELTA_FAULT_FROM_BYTE", std::to_string(fault.from_byte)},
          {"PELTA_FAULT_LOG", fault.log},
          {"PELTA_FAULT_NO_KINDS", fault.no_kinds ? "1" : "0"},
          {"PELTA_FAULT_KILL", fault.kill ? "1" : "0"},
          {"PELTA_FAULT_TELL", fault.tell},
          {"PELTA_FAULT_WAIT", fault.wait},
          {"ASAN_OPTIONS", asan_options}};
}

// Holds each counted call of a program run with Fault::tell and Fault::wait set to this one's
// fifos: hands it to on_call (its class and path, on a thread of this object's) and only then lets
// it go ahead, so that what on_call does (another program writing a file the call is about)
// happens between two calls of the program, whichever of its threads makes them, at a point of
// the program's own progress rather than of the clock. Made before the program starts; answers
// until it is destroyed, which the test does once the program has ended.
class CallsHeld {
 public:
  using OnCall = std::function<void(const std::string& call, const std::string& path)>;
  CallsHeld(const std::string& dir, OnCall on_call)
      : tell_(dir + "/calls-told"), wait_(dir + "/calls-go"), on_call_(std::move(on_call)) {
    std::remove(tell_.c_str());
    std::remove(wait_.c_str());
    if (mkfifo(tell_.c_str(), 0600) != 0 || mkfifo(wait_.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
    // Both ends held here, so that neither the program's opens nor its reads wait for a peer.
    told_ = open(tell_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    go_ = open(wait_.c_str(), O_RDWR | O_CLOEXEC);
    if (told_ < 0 || go_ < 0)
      throw std::runtime_error("open fifo: " + std::string(std::strerror(errno)));
    answering_ = std::thread([this] { answer(); });
  }
  ~CallsHeld() {
    stop_ = true;
    answering_.join();
    close(told_);
    close(go_);
    std::remove(tell_.c_str());
    std::remove(wait_.c_str());
  }
  CallsHeld(const CallsHeld&) = delete;
  CallsHeld& operator=(const CallsHeld&) = delete;

  // For Fault::tell and Fault::wait.
  const std::string& tell() const { return tell_; }
  const std::string& wait() const { return wait_; }
  // How many calls were held so far.
  std::size_t held() const { return held_; }

 private:
  void answer() {
    std::string pending;
    for (;;) {
      pollfd ready{told_, POLLIN, 0};
      const int polled = poll(&ready, 1, 10);
      if (polled <= 0) {
        if (stop_) return;
        continue;
      }
      char piece[4096];
      const ssize_t got = read(told_, piece, sizeof piece);
      if (got <= 0) continue;
      pending.append(piece, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const std::size_t space = line.find(' ');
        on_call_(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
        ++held_;
        const char go = 'g';
        while (write(go_, &go, 1) < 0 && errno == EINTR) {
        }
      }
    }
  }

  std::string tell_;
  std::string wait_;
  OnCall on_call_;
  int told_ = -1;
  int go_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> held_{0};
  std::thread answering_;
};

struct CountedCall {
  std::string call;  // its class: open, read, write, ...
  std::string path;
  bool failed = false;
};

// The calls listed in an injector's log, in the order they were made.
inline std::vector<CountedCall> read_fault_log(const std::string& log) {
  std::vector<CountedCall> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number;
    CountedCall call;
    fields >> number >> call.call;
    std::getline(fields, call.path);
    if (!call.path.empty() && call.path.front() == ' ') call.path.erase(0, 1);
    constexpr std::string_view kFailed = " FAILED";
    if (call.path.ends_with(kFailed)) {
      call.failed = true;
      call.path.resize(call.path.size() - kFailed.size());
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace pelta::test
