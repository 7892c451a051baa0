// The error values that travel through the program. Each knows how to describe itself:
// `describe()` is the short text a user reads (the failure list uses it), `diagnostic()` the
// form a fatal diagnostic shows, carrying the error's kind and details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelta {

// What a player can do about the failures met most, one clause each: a fatal diagnostic shows it
// after the place the failure is about.
inline constexpr std::string_view kLockedHint =
    "close Velune (or any other program that has the database open) and run again";
inline constexpr std::string_view kNotVeluneDatabaseHint = "pick Velune's score database instead";
inline constexpr std::string_view kUnreadableLineHint =
    "run with --dry-run to list every such line";
inline constexpr std::string_view kDiskFullHint = "free some space on the disk and run again";
inline constexpr std::string_view kAccessDeniedHint = "check its permissions and run again";

// An input/output error: either an operating-system error code, or an error of the program's
// own with a kind and a message (a line that is not valid UTF-8 is such an error).
class IoError {
 public:
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    IsADirectory,
    NotADirectory,
    InvalidData,
    InvalidInput,
    Interrupted,
    BrokenPipe,
    UnexpectedEof,
    OutOfMemory,
    Other,
  };

  // Only the platform layer builds these from system error numbers.
  static IoError from_os(int code);
  static IoError custom(Kind kind, std::string message);

  std::optional<int> os_code() const { return code_; }
  Kind kind() const { return kind_; }

  // "No such file or directory (os error 2)" for an OS error; the message for any other.
  std::string describe() const;
  // "NotFound: No such file or directory (os error 2)".
  std::string diagnostic() const;
  // What to do when access was denied or the disk is full; empty for any other error.
  std::string_view hint() const;

 private:
  IoError(std::optional<int> code, Kind kind, std::string message)
      : code_(code), kind_(kind), message_(std::move(message)) {}
  std::optional<int> code_;
  Kind kind_;
  std::string message_;
};

std::string_view kind_name(IoError::Kind kind);

// A native dialog that could not be shown.
struct DialogError {
  std::string message;
  std::string describe() const { return message; }
  std::string diagnostic() const { return "DialogError: " + message; }
};

// The score file's modification time lies before 1970-01-01T00:00:00 UTC.
struct SystemTimeError {
  std::uint64_t seconds_before;      // whole seconds before 1970 (up to 2^63)
  std::uint32_t nanoseconds_before;  // and the fraction, 0 to 999999999
  std::string describe() const;
  std::string diagnostic() const;
};

}  // namespace pelta
