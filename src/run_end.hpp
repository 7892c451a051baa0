// Ending the run on a fatal failure. Each helper writes the two-line diagnostic to standard error,
// naming the source position where the failure was detected, and then throws `RunEnded`, which
// only main catches: unwinding releases files and the database, and main returns kFatalStatus.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace pelta {

inline constexpr int kFatalStatus = 101;

// What a failure is about: a score file (and one of its lines), a chart, the database, an entry of
// the score folder. what names the kind ("the chart"); line 0 stands for the file as a whole.
struct FailurePlace {
  std::string what;
  std::string path;
  std::size_t line = 0;
};

// Thrown once the diagnostic has been written; carries the failure message, so that a report
// can name what ended the run, and the place the run was at.
struct RunEnded {
  std::string message;
  bool by_choice = false;  // the user chose to stop (a cancelled chooser), nothing went wrong
  std::optional<FailurePlace> place;
};

// While one of these exists, a failure is about its place (the innermost one wins): the
// diagnostic's second line names it, with the hint, when the failure brings none of its own, of
// what the player can do. The texts are views: they must outlive the scope.
class PlaceScope {
 public:
  PlaceScope(std::string_view what, std::string_view path, std::string_view hint = {});
  ~PlaceScope();
  PlaceScope(const PlaceScope&) = delete;
  PlaceScope& operator=(const PlaceScope&) = delete;
  // From now on the failure is about this line of the file (0: the file as a whole).
  void set_line(std::size_t line) { line_ = line; }

 private:
  friend std::optional<FailurePlace> current_place();
  friend std::string_view current_place_hint();
  std::string_view what_;
  std::string_view path_;
  std::string_view hint_;
  std::size_t line_ = 0;
  const PlaceScope* outer_;
};

// The place of the innermost PlaceScope, or nothing outside every one; and its hint.
std::optional<FailurePlace> current_place();
std::string_view current_place_hint();

// "in line 3 of /p/score/a/b/normal.pts", "in the database /v/scores.db": how the diagnostic
// names a place. Bytes of the path that are not UTF-8 (and control characters) are escaped; a
// path that ends with a space is quoted ("in the database 't4.db '").
std::string place_text(const FailurePlace& place);

// While one of these exists, a failure writes no diagnostic: it only ends the step that met it,
// as a RunEnded that the caller catches and records. A dry run lists every problem this way
// instead of stopping at the first.
class FailuresCollected {
 public:
  FailuresCollected();
  ~FailuresCollected();
  FailuresCollected(const FailuresCollected&) = delete;
  FailuresCollected& operator=(const FailuresCollected&) = delete;

 private:
  bool outer_;
};

// While one of these exists, the diagnostic of every failure ends its message with the note:
// once an import has been committed, a failure after it must not read as if nothing had been
// written.
class FailureNote {
 public:
  explicit FailureNote(std::string note);
  ~FailureNote();
  FailureNote(const FailureNote&) = delete;
  FailureNote& operator=(const FailureNote&) = delete;

 private:
  std::string outer_;
};

// The environment variable that, when set to anything but "0", adds a backtrace.
inline constexpr std::string_view kBacktraceVariable = "PELTA2VELUNE_BACKTRACE";

// Where diagnostics go; the real program writes to standard error, tests may capture it.
using DiagnosticSink = void (*)(std::string_view text);
void set_diagnostic_sink(DiagnosticSink sink);
void write_diagnostic_text(std::string_view text);

// Writes the diagnostic for message without ending the run (main uses it for exceptions).
void report_fatal(std::string_view message,
                  std::source_location where = std::source_location::current());

// Ends the run with a fixed message.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

// Ends the run as fail does; hint (when not empty) says in one clause what the player can do, and
// stands before the hint of the place.
[[noreturn]] void fail_with_hint(std::string_view message, std::string_view hint,
                                 std::source_location where = std::source_location::current());

// Ends the run as fail does, for a user who chose to stop: no wait follows it, even where a
// failure would wait for return before the program exits.
[[noreturn]] void end_by_choice(std::string_view message,
                                std::source_location where = std::source_location::current());

template <typename E>
concept DescribedError = requires(const E& e) {
  { e.diagnostic() } -> std::convertible_to<std::string>;
};

// What the player can do about an error, for the errors that know (a `hint()` member); empty for
// the others.
template <typename E>
std::string_view hint_for(const E& error) {
  if constexpr (requires {
                  { error.hint() } -> std::convertible_to<std::string_view>;
                })
    return error.hint();
  else
    return {};
}

// Runs step with failures collected (see FailuresCollected): the failure that ended it, with its
// place, or nothing when it completed.
template <typename Step>
std::optional<RunEnded> failure_of(Step&& step) {
  FailuresCollected collected;
  try {
    step();
  } catch (RunEnded& ended) {
    return std::move(ended);
  }
  return std::nullopt;
}

inline constexpr std::string_view kUnwrapErrorText = "unwrapped a result holding an error";
inline constexpr std::string_view kUnwrapAbsentText = "unwrapped an absent value";

// The value of result, or the end of the run with "unwrapped a result holding an error: " and
// the error's diagnostic form.
template <typename T, DescribedError E>
T unwrap(std::expected<T, E>&& result,
         std::source_location where = std::source_location::current()) {
  if (!result)
    fail_with_hint(std::string(kUnwrapErrorText) + ": " + result.error().diagnostic(),
                   hint_for(result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The value of an optional, or the end of the run with "unwrapped an absent value".
template <typename T>
T unwrap(std::optional<T>&& value, std::source_location where = std::source_location::current()) {
  if (!value) fail(kUnwrapAbsentText, where);
  return std::move(*value);
}

// Ends the run with the message for an index outside a list.
[[noreturn]] void fail_index_out_of_bounds(
    std::size_t len, std::size_t index,
    std::source_location where = std::source_location::current());

}  // namespace pelta
