// The command line: GNU-style long options (--name VALUE and --name=VALUE) parsed into RunOptions.
// No argument at all is the interactive run.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "run_options.hpp"

namespace pelta {

inline constexpr std::string_view kProgramName = "pelta2velune";

// Exit statuses besides 0 and kFatalStatus.
inline constexpr int kProblemsFoundStatus = 1;  // a dry run found problems
inline constexpr int kUsageStatus = 2;          // the command line is wrong

struct ShowHelp {};
struct ShowVersion {};
using CommandLine = std::variant<RunOptions, ShowHelp, ShowVersion>;

// A wrong command line: one line that names the problem.
struct UsageError {
  std::string message;
};

// Parses the arguments (without the program's own name). --help and --version win over every
// other option; an unknown option, a missing or empty value, an option given twice, a stray
// argument and an option that contradicts --dry-run are usage errors.
std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string> arguments);

// The text of --help and of --version, each ending with a line feed.
std::string help_text();
std::string version_text();

// The variable that sets how many threads read ahead of the run.
inline constexpr std::string_view kReadersVariable = "PELTA2VELUNE_READERS";

// The number of threads a value of kReadersVariable asks for: a whole number from 0 up, written
// in decimal digits alone (one too large to count asks for as many as the pipeline allows).
// Empty: as if it were not set. Anything else is a usage error that names the variable.
std::expected<std::optional<std::size_t>, UsageError> readers_from(std::string_view value);

// The two lines written to standard error for a usage error.
std::string usage_error_text(const UsageError& error);

}  // namespace pelta
