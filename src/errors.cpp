/*
 * Builds error values and turns them into text. The kind and message of an operating-system error
 * are looked up once, at construction, and stored beside the code. Each diagnostic form prefixes
 * the result of describe(), so rewording that changes both texts.
 */
#include "errors.hpp"

#include <cstdio>

#include "platform/platform.hpp"

namespace pelta {

IoError IoError::from_os(int code) {
  return IoError(code, platform::kind_of_os_error(code), platform::os_error_message(code));
}

IoError IoError::custom(Kind kind, std::string message) {
  return IoError(std::nullopt, kind, std::move(message));
}

std::string IoError::describe() const {
  if (code_) return message_ + " (os error " + std::to_string(*code_) + ")";
  return message_;
}

std::string IoError::diagnostic() const {
  return std::string(kind_name(kind_)) + ": " + describe();
}

// Access is judged by kind, so a custom error can get that hint too; a full disk is recognised
// only from a system code. The views point at constants and outlive the error.
std::string_view IoError::hint() const {
  if (kind_ == Kind::PermissionDenied) return kAccessDeniedHint;
  if (code_ && platform::means_disk_full(*code_)) return kDiskFullHint;
  return {};
}

std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound:
      return "NotFound";
    case IoError::Kind::PermissionDenied:
      return "PermissionDenied";
    case IoError::Kind::AlreadyExists:
      return "AlreadyExists";
    case IoError::Kind::IsADirectory:
      return "IsADirectory";
    case IoError::Kind::NotADirectory:
      return "NotADirectory";
    case IoError::Kind::InvalidData:
      return "InvalidData";
    case IoError::Kind::InvalidInput:
      return "InvalidInput";
    case IoError::Kind::Interrupted:
      return "Interrupted";
    case IoError::Kind::BrokenPipe:
      return "BrokenPipe";
    case IoError::Kind::UnexpectedEof:
      return "UnexpectedEof";
    case IoError::Kind::OutOfMemory:
      return "OutOfMemory";
    case IoError::Kind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators; without it the function would end without
  // returning.
  return "Other";
}

std::string SystemTimeError::describe() const {
  // Zero padding keeps the fraction's place value: 5 s and 5000000 ns give "5.005000000s". Even
  // ten digits, the point and the terminator fit in 16 bytes.
  char fraction[16];
  (void)std::snprintf(fraction, sizeof fraction, ".%09u",
                      static_cast<unsigned>(nanoseconds_before));
  return "modification time lies " + std::to_string(seconds_before) + fraction +
         "s before 1970-01-01T00:00:00 UTC";
}

std::string SystemTimeError::diagnostic() const { return "SystemTimeError: " + describe(); }

}  // namespace pelta
