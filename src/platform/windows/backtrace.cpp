#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

void print_backtrace() {
  // MinGW keeps its debug information in a form the system's symbol engine does not read, so
  // each frame is shown as module and offset, ready for addr2line.
  void* frames[62];
  const USHORT count = CaptureStackBackTrace(1, 62, frames, nullptr);
  std::string text;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    std::string name = "<unknown>";
    std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t path[MAX_PATH];
      const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
      std::wstring_view full(path, length);
      name = windows::to_wtf8(full.substr(full.find_last_of(L"\\/") + 1));
      offset -= reinterpret_cast<std::uintptr_t>(module);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%4u: ", static_cast<unsigned>(i));
    text += line;
    text += name;
    std::snprintf(line, sizeof line, "+0x%llx\n", static_cast<unsigned long long>(offset));
    text += line;
  }
  if (count == 0) text = "  (no backtrace could be captured)\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace pelta::platform
