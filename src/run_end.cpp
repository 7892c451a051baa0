/*
 * Turns a failure into a diagnostic and a thrown RunEnded. fail and fail_index_out_of_bounds end
 * in fail_with_hint, which, like end_by_choice, calls write_fatal unless failures are being
 * collected, and then throws. The text is put together from process-wide variables: the innermost
 * place, the note and the sink. The scope objects swap their own value in when constructed and put
 * the outer one back when destroyed, so they must be destroyed in the reverse order of their
 * construction.
 */
#include "run_end.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

void write_to_stderr(std::string_view text);
DiagnosticSink g_sink = write_to_stderr;
bool g_collecting = false;
const PlaceScope* g_place = nullptr;
std::string g_note;

bool backtrace_wanted() {
  const char* value = std::getenv(std::string(kBacktraceVariable).c_str());
  return value != nullptr && std::string_view(value) != "0";
}

// The diagnostic. Its second line names the place and what the player can do, where they are
// known, before the word on the backtrace.
void write_fatal(std::string_view message, std::string_view hint, std::source_location where) {
  std::string note;
  if (std::optional<FailurePlace> place = current_place()) note = place_text(*place);
  if (hint.empty()) hint = current_place_hint();
  if (!hint.empty()) {
    if (!note.empty()) note += "; ";
    note += hint;
  }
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
    // The backtrace has a header line of its own; the place stays in the line before it.
    if (!note.empty()) text += "note: " + note + "\n";
    text += "stack backtrace:\n";
    // Sent before the backtrace is printed, which does not pass through g_sink and has to follow
    // its header.
    g_sink(text);
    platform::print_backtrace();
  } else {
    text += "note: ";
    if (!note.empty()) text += note + "; ";
    text += "set ";
    text += kBacktraceVariable;
    text += "=1 to display a backtrace\n";
    g_sink(text);
  }
}

}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) { g_sink = sink ? sink : write_to_stderr; }

void write_diagnostic_text(std::string_view text) { g_sink(text); }

// Writes even while failures are collected, as g_collecting is not looked at here.
void report_fatal(std::string_view message, std::source_location where) {
  write_fatal(message, {}, where);
}

PlaceScope::PlaceScope(std::string_view what, std::string_view path, std::string_view hint)
    : what_(what), path_(path), hint_(hint), outer_(std::exchange(g_place, this)) {}

PlaceScope::~PlaceScope() { g_place = outer_; }

std::optional<FailurePlace> current_place() {
  if (g_place == nullptr) return std::nullopt;
  return FailurePlace{std::string(g_place->what_), std::string(g_place->path_), g_place->line_};
}

std::string_view current_place_hint() { return g_place != nullptr ? g_place->hint_ : ""; }

std::string place_text(const FailurePlace& place) {
  std::string path = escaped_for_display(place.path);
  // A blank at the end of a name is easily typed and never seen: quoted, it shows.
  if (place.path.ends_with(' ')) path = "'" + path + "'";
  if (place.line != 0) return "in line " + std::to_string(place.line) + " of " + path;
  return "in " + place.what + " " + path;
}

FailuresCollected::FailuresCollected() : outer_(std::exchange(g_collecting, true)) {}

FailuresCollected::~FailuresCollected() { g_collecting = outer_; }

// Replaces the outer note until destroyed; the two are not joined.
FailureNote::FailureNote(std::string note) : outer_(std::exchange(g_note, std::move(note))) {}

FailureNote::~FailureNote() { g_note = std::move(outer_); }

void fail(std::string_view message, std::source_location where) {
  fail_with_hint(message, {}, where);
}

void fail_with_hint(std::string_view message, std::string_view hint, std::source_location where) {
  if (!g_collecting) write_fatal(message, hint, where);
  // The place is copied into the exception now, while the PlaceScope objects still exist;
  // unwinding destroys them. Neither the hint nor g_note travels with it.
  throw RunEnded{std::string(message), false, current_place()};
}

void end_by_choice(std::string_view message, std::source_location where) {
  if (!g_collecting) write_fatal(message, {}, where);
  throw RunEnded{std::string(message), true, current_place()};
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
