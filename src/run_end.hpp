// Ending the run on a fatal failure. Each helper writes the two-line diagnostic to standard error,
// naming the source position where the failure was detected, and then throws `RunEnded`, which
// only main catches: unwinding releases files and the database, and main returns kFatalStatus.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace pelta {

inline constexpr int kFatalStatus = 101;

// Thrown once the diagnostic has been written; carries the failure message, so that a report
// can name what ended the run.
struct RunEnded {
  std::string message;
  bool by_choice = false;  // the user chose to stop (a cancelled chooser), nothing went wrong
};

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

// Ends the run as fail does, for a user who chose to stop: no wait follows it, even where a
// failure would wait for return before the program exits.
[[noreturn]] void end_by_choice(std::string_view message,
                                std::source_location where = std::source_location::current());

template <typename E>
concept DescribedError = requires(const E& e) {
  { e.diagnostic() } -> std::convertible_to<std::string>;
};

inline constexpr std::string_view kUnwrapErrorText = "unwrapped a result holding an error";
inline constexpr std::string_view kUnwrapAbsentText = "unwrapped an absent value";

// The value of result, or the end of the run with "unwrapped a result holding an error: " and
// the error's diagnostic form.
template <typename T, DescribedError E>
T unwrap(std::expected<T, E>&& result,
         std::source_location where = std::source_location::current()) {
  if (!result) fail(std::string(kUnwrapErrorText) + ": " + result.error().diagnostic(), where);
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
