#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

#include "platform/platform.hpp"
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

void prepare_process() {
  // A drive without a medium or an unreachable share must come back as an error value, not as
  // a system message box that waits for someone to click it.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The C runtime's streams (the fatal diagnostic goes through stderr) would turn each line
  // feed into a carriage return and line feed; every line ends with a single line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  windows::use_verbatim_database_paths();
}

std::vector<std::string> command_line_arguments(int, char**) {
  // The narrow argv has passed through the ANSI code page, which turns letters outside it into
  // question marks; the wide command line has every name as it was typed.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(windows::to_wtf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace pelta::platform
