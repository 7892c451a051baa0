// The run from the first prompt to the wait for return.
#pragma once

#include <string>

#include "errors.hpp"
#include "platform/platform.hpp"
#include "progress.hpp"
#include "run_options.hpp"

namespace pelta {

// A chart whose file could not be opened, listed after the import.
struct OpenFailure {
  std::string chart_path;
  IoError error;
};

// How a run that did not end on a fatal failure ended.
struct RunResult {
  bool problems_found = false;  // a dry run found problems the import would end on
};

// Runs the whole import as the options say; the default options are the interactive run.
// Returns after a complete run (the database closed); a fatal failure throws RunEnded after its
// diagnostic has been written (and the report, when one is asked for).
RunResult run_import(platform::Console& console, platform::Choosers& choosers,
                     const RunOptions& options = {}, const MonotonicClock& clock = steady_now);

}  // namespace pelta
