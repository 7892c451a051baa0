#include <cxxabi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {
namespace {

const IMAGE_NT_HEADERS* headers(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

std::uintptr_t image_size(HMODULE module) { return headers(module)->OptionalHeader.SizeOfImage; }

// The exported function that starts nearest below offset in the module, as "name+0x12". The
// program is linked with all its functions exported (cmake/windows.cmake), because MinGW keeps
// its debug information in a form that the system's symbol engine does not read.
std::string nearest_export(HMODULE module, std::uintptr_t offset) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const IMAGE_DATA_DIRECTORY& directory =
      headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0) return {};
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  const char* best = nullptr;
  std::uintptr_t best_start = 0;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const std::uintptr_t start = functions[ordinals[i]];
    if (start <= offset && (!best || start > best_start)) {
      best = reinterpret_cast<const char*>(base + names[i]);
      best_start = start;
    }
  }
  if (!best) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(best, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : best;
  std::free(demangled);
  char distance[32];
  std::snprintf(distance, sizeof distance, "+0x%llx",
                static_cast<unsigned long long>(offset - best_start));
  return name + distance;
}

}  // namespace

void print_backtrace() {
  void* frames[62];
  const USHORT count = CaptureStackBackTrace(1, 62, frames, nullptr);
  std::string text;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    // Past the thread's start the walk finds only leftovers that lie in no module: stop there.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module))
      break;
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(module);
    if (offset >= image_size(module)) break;
    char line[64];
    std::snprintf(line, sizeof line, "%4u: ", static_cast<unsigned>(i));
    text += line;
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring_view full(path, length);
    const std::string function = nearest_export(module, offset);
    // The module and offset are what addr2line needs; the function name is the nearest export.
    std::snprintf(line, sizeof line, "+0x%llx", static_cast<unsigned long long>(offset));
    text += windows::to_wtf8(full.substr(full.find_last_of(L"\\/") + 1)) + line;
    if (!function.empty()) text += " " + function;
    text += '\n';
  }
  if (count == 0) text = "  (no backtrace could be captured)\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace pelta::platform
