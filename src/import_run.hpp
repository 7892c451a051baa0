// The run from the first prompt to the wait for return.
#pragma once

#include <string>

#include "errors.hpp"
#include "platform/platform.hpp"
#include "progress.hpp"

namespace pelta {

// A chart whose file could not be opened, listed after the import.
struct OpenFailure {
  std::string chart_path;
  IoError error;
};

// Runs the whole import. Returns after a complete run (the database closed); a fatal failure
// throws RunEnded after its diagnostic has been written.
void run_import(platform::Console& console, platform::Choosers& choosers,
                MonotonicClock clock = steady_now);

}  // namespace pelta
