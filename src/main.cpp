// The program's entry: reads the command line, builds the real console and choosers, runs the
// import and turns the way the run ended into the exit status. Nothing below main exits the
// process.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backups_kept.hpp"
#include "command_line.hpp"
#include "database_uri.hpp"
#include "import_run.hpp"
#include "platform/platform.hpp"
#include "preflight.hpp"
#include "run_end.hpp"
#include "score_db.hpp"

namespace {

// A Pelta installation holds the score folder (an empty one is fine): a folder without one, such
// as its songs folder or the folder above it, would import nothing and look like success.
std::optional<std::string> check_pelta_installation(const std::string& folder) {
  const std::string score = folder + pelta::platform::kSeparator + "score";
  // A score folder that cannot be examined may well be there: the run goes on, and the walk
  // lists it as a folder it could not read.
  const std::expected<bool, pelta::IoError> found = pelta::platform::is_folder(score);
  if (!found || *found) return std::nullopt;
  return "the folder '" + folder +
         "' is not a Pelta installation, as it holds no 'score' folder: name the folder that "
         "holds 'score' and 'songs'";
}

// A name is taken as written, also with a space or a dot at its end, which is easily typed (or
// left by a quote) and easily overlooked in the message.
std::string trailing_character_note(std::string_view path) {
  const std::size_t after_separator =
      path.find_last_of(pelta::platform::kSeparator == '/' ? "/" : "\\/") + 1;
  const std::string_view name = path.substr(after_separator);
  if (name.ends_with(' ')) return " (its name ends with a space)";
  if (name.ends_with('.') && name != "." && name != "..") return " (its name ends with a dot)";
  return "";
}

// Paths named on the command line are checked before anything is opened: a typing mistake is
// a usage error, not an empty import or a new, empty database.
// A path that cannot be examined at all (no access to a folder on the way, an I/O error) is
// named with the system's error, not called missing.
std::optional<std::string> check_paths(const pelta::RunOptions& options) {
  if (options.pelta) {
    const std::expected<bool, pelta::IoError> folder = pelta::platform::is_folder(*options.pelta);
    if (!folder)
      return "the Pelta folder '" + *options.pelta +
             "' cannot be examined: " + folder.error().describe();
    if (!*folder)
      return "the Pelta folder '" + *options.pelta + "' does not exist or is not a folder" +
             trailing_character_note(*options.pelta);
  }
  if (options.db) {
    // A parameter that changes how the file is locked or reached is refused before the name is
    // even resolved (a vfs of its own would open the file to resolve it).
    if (std::optional<std::string> refused = pelta::refused_uri_parameter(*options.db))
      return refused;
    if (pelta::uri_mode(pelta::uri_parameters(*options.db)) == pelta::UriMode::ReadWriteCreate)
      return "the database '" + *options.db +
             "' asks SQLite to create it (mode=rwc), and a database named with --db is never "
             "created: use mode=rw";
    // Judged as the file SQLite opens: a URI ("file:velune.db") names another file than its text.
    std::string file = *options.db;
    std::string opened;
    if (pelta::is_uri(*options.db)) {
      const std::expected<std::string, pelta::SqliteError> named =
          pelta::database_file_for(*options.db);
      if (!named)
        return "the database '" + *options.db + "' cannot be examined: " + named.error().describe();
      if (named->empty())
        return "the database '" + *options.db +
               "' names no file (a database named with --db is a file that exists)";
      file = *named;
      opened = " (SQLite opens '" + pelta::platform::full_path(file) + "' for it)";
    }
    const std::expected<bool, pelta::IoError> exists = pelta::platform::path_exists(file);
    if (!exists)
      return "the database '" + *options.db + "'" + opened +
             " cannot be examined: " + exists.error().describe();
    if (!*exists)
      return "the database '" + *options.db + "'" + opened +
             " does not exist (a database named with --db is never created)";
    const std::expected<bool, pelta::IoError> folder = pelta::platform::is_folder(file);
    if (folder && *folder)
      return "the database '" + *options.db + "'" + opened + " is a folder: name the database file";
    if (std::optional<std::string> wrong = pelta::check_database_name(*options.db)) return wrong;
    if (std::optional<std::string> wrong = pelta::check_database_path_size(*options.db))
      return wrong;
    // A dry run lists this among its problems; a run that writes ends before anything is opened.
    if (!options.dry_run)
      if (std::optional<std::string> why = pelta::why_database_takes_no_writes(*options.db))
        return "the database '" + *options.db + "' " + *why;
  }
  if (options.pelta)
    if (std::optional<std::string> wrong = check_pelta_installation(*options.pelta)) return wrong;
  return std::nullopt;
}

// With the database named on the command line, the report and the backup are checked before
// anything is opened, so that naming the database as either is a usage error; a report that
// names a folder is one whatever the database. The backup's
// default name is fixed here, for the run to use the name that was checked.
std::optional<std::string> check_outputs(pelta::RunOptions& options) {
  if (!options.db)
    return options.report ? pelta::check_report_names_a_file(*options.report) : std::nullopt;
  if (std::optional<std::string> wrong = pelta::check_named_backup(options, *options.db))
    return wrong;
  options.backup = pelta::backup_path_for(options, *options.db, std::chrono::system_clock::now());
  return pelta::check_output_paths(options.report, options.backup, *options.db);
}

// Writes the whole text to standard output; false when that failed.
bool print_all(std::string_view text) {
  std::unique_ptr<pelta::platform::Console> console = pelta::platform::make_console();
  return console->write(text) && console->flush();
}

// After a failure, a window that closes when the program exits would take the diagnostic with it:
// there the program waits for return (or the end of input) first, with the normal end's text.
// Whatever fails here is ignored; the run has already ended.
void wait_after_failure(bool asked) noexcept {
  if (!asked && !pelta::platform::console_is_own()) return;
  try {
    std::unique_ptr<pelta::platform::Console> console = pelta::platform::make_console();
    if (console->write("\nPress return to close...\n") && console->flush())
      (void)console->read_line();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report it to
  }
}

// Takes the number of threads that read ahead from its variable, when it is set; what is wrong
// with its value, if anything.
std::optional<std::string> take_readers_variable(pelta::RunOptions& options) {
  const char* value = std::getenv(std::string(pelta::kReadersVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::expected<std::optional<std::size_t>, pelta::UsageError> asked = pelta::readers_from(value);
  if (!asked) return std::move(asked.error().message);
  options.readers = *asked;
  return std::nullopt;
}

// The diagnostic for an exception that no part of the run turned into a failure of its own.
void report_unexpected(std::string_view message) noexcept {
  try {
    pelta::report_fatal(message);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the diagnostic itself could not be made
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts SQLite: only the database is ever read as a URI.
  (void)pelta::read_uri_names_only_where_asked();
  pelta::platform::prepare_process();
  pelta::RunOptions options;
  try {
    const std::vector<std::string> arguments = pelta::platform::command_line_arguments(argc, argv);
    auto command_line = pelta::parse_command_line(arguments);
    if (!command_line) {
      pelta::platform::write_standard_error(pelta::usage_error_text(command_line.error()));
      // Asked for on a command line that is wrong elsewhere, the wait is still wanted.
      wait_after_failure(std::ranges::find(arguments, "--wait-on-failure") != arguments.end());
      return pelta::kUsageStatus;
    }
    if (std::holds_alternative<pelta::ShowHelp>(*command_line))
      return print_all(pelta::help_text()) ? 0 : pelta::kFatalStatus;
    if (std::holds_alternative<pelta::ShowVersion>(*command_line))
      return print_all(pelta::version_text()) ? 0 : pelta::kFatalStatus;
    options = std::get<pelta::RunOptions>(std::move(*command_line));
    std::optional<std::string> wrong = take_readers_variable(options);
    if (!wrong) wrong = check_paths(options);
    if (!wrong) wrong = check_outputs(options);
    if (wrong) {
      pelta::platform::write_standard_error(std::string(pelta::kProgramName) + ": " + *wrong +
                                            "\n");
      wait_after_failure(options.wait_on_failure);
      return pelta::kUsageStatus;
    }

    std::unique_ptr<pelta::platform::Console> console = pelta::platform::make_console();
    // With both paths on the command line no chooser is shown, so no dialog library is started.
    std::unique_ptr<pelta::platform::Choosers> choosers =
        options.pelta && options.db ? pelta::platform::make_console_choosers(*console)
                                    : pelta::platform::make_choosers(*console);
    const pelta::RunResult result = pelta::run_import(*console, *choosers, options);
    return result.problems_found ? pelta::kProblemsFoundStatus : 0;
  } catch (const pelta::RunEnded& ended) {
    if (!ended.by_choice) wait_after_failure(options.wait_on_failure);
  } catch (const std::exception& e) {
    report_unexpected(e.what());
    wait_after_failure(options.wait_on_failure);
  } catch (...) {
    report_unexpected("an unknown exception ended the run");
    wait_after_failure(options.wait_on_failure);
  }
  return pelta::kFatalStatus;
}
