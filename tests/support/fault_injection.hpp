// Running the built program with the fault injector (support/fault_injector.c) preloaded: which
// calls it counts and fails, and the calls a run made, read back from its log.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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
          {"ASAN_OPTIONS", asan_options}};
}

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
