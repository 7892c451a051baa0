/*
 * Turns errno values into a message, an error kind and a test for a full disk. The functions work
 * from the code they are given and do not read errno themselves.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.hpp"

namespace pelta::platform {

std::string os_error_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '\t'))
    message.pop_back();
  // A text that was empty or only whitespace still yields a message: for code 999, "Unknown error
  // 999".
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return message;
}

IoError::Kind kind_of_os_error(int code) {
  switch (code) {
    case ENOENT:
      return IoError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return IoError::Kind::PermissionDenied;
    case EEXIST:
      return IoError::Kind::AlreadyExists;
    case EISDIR:
      return IoError::Kind::IsADirectory;
    case ENOTDIR:
      return IoError::Kind::NotADirectory;
    case EINVAL:
      return IoError::Kind::InvalidInput;
    case EINTR:
      return IoError::Kind::Interrupted;
    case EPIPE:
      return IoError::Kind::BrokenPipe;
    case ENOMEM:
      return IoError::Kind::OutOfMemory;
    default:
      return IoError::Kind::Other;
  }
}

// A used-up quota counts as full even if the disk has room. kind_of_os_error maps both codes to
// Other, so the kind alone cannot show this.
bool means_disk_full(int code) { return code == ENOSPC || code == EDQUOT; }

}  // namespace pelta::platform
