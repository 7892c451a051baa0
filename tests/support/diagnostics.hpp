// Captures the fatal diagnostics written while it lives, instead of writing them to stderr.
#pragma once

#include <string>
#include <string_view>

#include "run_end.hpp"

namespace pelta::test {

class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    text().clear();
    set_diagnostic_sink([](std::string_view t) { text().append(t); });
  }
  ~CapturedDiagnostics() { set_diagnostic_sink(nullptr); }
  CapturedDiagnostics(const CapturedDiagnostics&) = delete;
  CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;

  const std::string& all() const { return text(); }
  std::string first_line() const { return text().substr(0, text().find('\n')); }
  // The message of the first diagnostic line: what stands between "panicked at '" and "', ".
  std::string message() const {
    const std::string& t = text();
    std::string_view head = "thread 'main' panicked at '";
    if (!t.starts_with(head)) return {};
    std::size_t end = t.rfind("', ", t.find('\n'));
    return t.substr(head.size(), end - head.size());
  }

 private:
  static std::string& text() {
    static std::string captured;
    return captured;
  }
};

}  // namespace pelta::test
