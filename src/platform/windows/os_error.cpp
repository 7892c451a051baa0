/*
 * Turns Windows error codes into message text and sorts them into IoError kinds, with a separate
 * test for a full disk. For text, the code goes through FormatMessageW, and the outcome, a buffer
 * or a failure, is passed on to a helper that trims and converts it or builds a fallback naming
 * the code. The classifying functions look only at the number and share no state with the text
 * path.
 */
#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

namespace {

// An HRESULT made from an NT status carries this bit; its text is in ntdll's message table.
constexpr DWORD kFacilityNtBit = 0x10000000;

// Unicode's white space, all of which UTF-16 holds in one unit.
bool is_white_space(wchar_t unit) {
  switch (unit) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

}  // namespace

namespace windows {

// Without formatted, the lookup failed and format_error says why; otherwise format_error is
// ignored.
std::string os_error_text(int code, std::optional<std::wstring_view> formatted,
                          unsigned long format_error) {
  if (!formatted)
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(format_error) + ")";
  // System messages usually end in a line break, so "Access is denied.\r\n" loses its last two
  // units. The empty check keeps back() off an empty view.
  std::wstring_view text = *formatted;
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  std::optional<std::string> message = to_utf8(text);
  if (!message)
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  return *message;
}

}  // namespace windows

std::string os_error_message(int code) {
  DWORD lookup = static_cast<DWORD>(code);
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // For example, 0xD0000022 becomes 0xC0000022, the status ntdll lists. If the module handle is
  // null, the bit stays and only the system table is searched.
  if (lookup & kFacilityNtBit) {
    module = GetModuleHandleW(L"ntdll.dll");
    if (module) {
      lookup &= ~kFacilityNtBit;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to its own allocation here,
  // hence the cast of the address; LocalFree must release it.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(flags, module, lookup, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The texts name the code that was looked up, which for an NT status is the status itself.
  const int shown = static_cast<int>(lookup);
  if (length == 0) return windows::os_error_text(shown, std::nullopt, GetLastError());
  // The view points into buffer, so the string has to be built before the buffer is freed.
  std::string text = windows::os_error_text(shown, std::wstring_view(buffer, length), 0);
  LocalFree(buffer);
  return text;
}

IoError::Kind kind_of_os_error(int code) {
  // Codes are compared whole: an HRESULT that wraps a Win32 code, such as 0x80070005 for access
  // denied, matches no case and becomes Other.
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoError::Kind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return IoError::Kind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoError::Kind::AlreadyExists;
    case ERROR_DIRECTORY:
      return IoError::Kind::NotADirectory;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return IoError::Kind::BrokenPipe;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return IoError::Kind::InvalidInput;
    case ERROR_INVALID_DATA:
    case ERROR_NO_UNICODE_TRANSLATION:
      return IoError::Kind::InvalidData;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoError::Kind::OutOfMemory;
    case ERROR_HANDLE_EOF:
      return IoError::Kind::UnexpectedEof;
    default:
      return IoError::Kind::Other;
  }
}

bool means_disk_full(int code) {
  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers do not name.
  constexpr DWORD kDiskQuotaExceeded = 1295;
  const auto error = static_cast<DWORD>(code);
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == kDiskQuotaExceeded;
}

}  // namespace pelta::platform
