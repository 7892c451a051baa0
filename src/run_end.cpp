#include "run_end.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace pelta {
namespace {

void write_to_stderr(std::string_view text);
DiagnosticSink g_sink = write_to_stderr;
bool g_collecting = false;
std::string g_note;

bool backtrace_wanted() {
  const char* value = std::getenv(std::string(kBacktraceVariable).c_str());
  return value != nullptr && std::string_view(value) != "0";
}

}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) { g_sink = sink ? sink : write_to_stderr; }

void write_diagnostic_text(std::string_view text) { g_sink(text); }

void report_fatal(std::string_view message, std::source_location where) {
  std::string text = "thread 'main' panicked at '";
  text += message;
  text += g_note;
  text += "', ";
  text += where.file_name();
  text += ':';
  text += std::to_string(where.line());
  text += ':';
  text += std::to_string(where.column());
  text += '\n';
  if (backtrace_wanted()) {
    text += "stack backtrace:\n";
    g_sink(text);
    platform::print_backtrace();
  } else {
    text += "note: set ";
    text += kBacktraceVariable;
    text += "=1 to display a backtrace\n";
    g_sink(text);
  }
}

FailuresCollected::FailuresCollected() : outer_(std::exchange(g_collecting, true)) {}

FailuresCollected::~FailuresCollected() { g_collecting = outer_; }

FailureNote::FailureNote(std::string note) : outer_(std::exchange(g_note, std::move(note))) {}

FailureNote::~FailureNote() { g_note = std::move(outer_); }

void fail(std::string_view message, std::source_location where) {
  if (!g_collecting) report_fatal(message, where);
  throw RunEnded{std::string(message)};
}

void end_by_choice(std::string_view message, std::source_location where) {
  if (!g_collecting) report_fatal(message, where);
  throw RunEnded{std::string(message), true};
}

void fail_index_out_of_bounds(std::size_t len, std::size_t index, std::source_location where) {
  fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index),
       where);
}

namespace {
void write_to_stderr(std::string_view text) { platform::write_standard_error(text); }
}  // namespace

}  // namespace pelta
