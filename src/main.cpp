// The program's entry: builds the real console and choosers, runs the import and turns the way
// the run ended into the exit status. Nothing below main exits the process.
#include <exception>

#include "import_run.hpp"
#include "platform/platform.hpp"
#include "run_end.hpp"

int main() {
  pelta::platform::prepare_process();
  try {
    std::unique_ptr<pelta::platform::Console> console = pelta::platform::make_console();
    std::unique_ptr<pelta::platform::Choosers> choosers = pelta::platform::make_choosers(*console);
    pelta::run_import(*console, *choosers);
    return 0;
  } catch (const pelta::RunEnded&) {
    return pelta::kFatalStatus;
  } catch (const std::exception& e) {
    pelta::report_fatal(e.what());
    return pelta::kFatalStatus;
  } catch (...) {
    pelta::report_fatal("an unknown exception ended the run");
    return pelta::kFatalStatus;
  }
}
