// The system errors that the tests provoke, as the program shows them. On POSIX systems the
// texts are the literal ones; on Windows the code differs and its text is the system's own,
// which Windows and Wine word differently, so it is looked up.
#pragma once

#include <string>
#include <string_view>

#include "errors.hpp"

namespace pelta::test {

// "{message} (os error {code})": the form of the failure list.
inline std::string system_error_text([[maybe_unused]] std::string_view posix,
                                     [[maybe_unused]] int windows_code) {
#ifdef _WIN32
  return IoError::from_os(windows_code).describe();
#else
  return std::string(posix);
#endif
}

// "{kind}: {message} (os error {code})": the form of a fatal diagnostic.
inline std::string system_error_diagnostic([[maybe_unused]] std::string_view posix,
                                           [[maybe_unused]] int windows_code) {
#ifdef _WIN32
  return IoError::from_os(windows_code).diagnostic();
#else
  return std::string(posix);
#endif
}

// Windows codes that the tests meet.
inline constexpr int kWindowsFileNotFound = 2;
inline constexpr int kWindowsPathNotFound = 3;  // a folder on the way is missing
inline constexpr int kWindowsAccessDenied = 5;  // also: a folder opened as a file
inline constexpr int kWindowsInvalidHandle = 6;
inline constexpr int kWindowsNoData = 232;  // writing to a pipe that nobody reads any more

}  // namespace pelta::test
