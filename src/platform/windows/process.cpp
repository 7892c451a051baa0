#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.hpp"

namespace pelta::platform {

void prepare_process() {
  // A drive without a medium or an unreachable share must come back as an error value, not as
  // a system message box that waits for someone to click it.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The C runtime's streams (the fatal diagnostic goes through stderr) would turn each line
  // feed into a carriage return and line feed; every line ends with a single line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace pelta::platform
