/*
 * Turns the program's arguments into run options, a request for help or version, or a one-line
 * usage error. Checks on the raw text come first, since CLI11 would accept some mistakes with
 * another meaning; CLI11 then fills local variables bound to the options, and the checks that need
 * several options together follow. The first problem found ends the parse, and nothing here prints
 * or exits: the result goes back as a value. The reader count from the environment variable goes
 * through a digit check and overflow rule like those of --keep-backups, and the fixed texts for
 * help, version and errors stand at the end.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "path_components.hpp"

namespace pelta {
namespace {

// The quotes make blanks at either end of the user's text visible, as in ' 4'.
std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// CLI11 describes a value that is missing, or a value given to a flag, in its own words; this
// names the option the way a user typed it.
UsageError mismatch_error(const CLI::ArgumentMismatch& error,
                          const std::vector<CLI::Option*>& options) {
  // The text of the exception is all there is to go by here, so this function depends on CLI11's
  // wording; a change of that wording leads to the fallback at the end, not to a failure.
  const std::string what = error.what();
  for (const CLI::Option* option : options) {
    const std::string name = option->get_name();  // "--pelta"
    // Dropping two characters presumes a name that starts with "--", which holds for every option
    // parse_command_line registers. A short option added there would be cut wrongly.
    const std::string bare = name.substr(2);      // "pelta", as CLI11 names flags
    // The colon or the blank after the name makes the whole name match, not just the start of a
    // longer one.
    if (!what.starts_with(name + ":") && !what.starts_with(bare + " ")) continue;
    // This test comes before the one on the expected minimum, because a repeated --backup, whose
    // minimum is also zero, would otherwise be reported as taking no value.
    if (what.find("received") != std::string::npos) return {name + " was given more than once"};
    // A minimum of zero values marks a flag, so the complaint is about a value handed to it, as in
    // "--quiet=1".
    if (option->get_expected_min() == 0) return {name + " takes no value"};
    return {name + " needs a value"};
  }
  // No option matched: CLI11's own words are still better than no message.
  return {what};
}

// True when text is one of the options, alone or with "=VALUE".
bool names_an_option(std::string_view text, const std::vector<CLI::Option*>& options) {
  if (!text.starts_with("--")) return false;
  // Without a "=", find gives npos and substr keeps the whole text; "--report=x.csv" is cut to
  // "--report". The comparison is then exact, so "--rep" names no option.
  const std::string_view name = text.substr(0, text.find('='));
  return std::ranges::any_of(options,
                             [&](const CLI::Option* option) { return option->get_name() == name; });
}

// An option whose value is missing takes the next option as its value: "--report --dry-run"
// would write a report named "--dry-run" and import for real. A path that looks like an option
// is meant only when spelt with "=", as in "--report=--x"; --backup, whose file name always
// follows an "=", refuses one there too.
std::optional<UsageError> option_taken_as_value(std::span<const std::string> arguments,
                                                const std::vector<CLI::Option*>& options) {
  // Looks at neighbouring pairs in the order typed, so the message is about the leftmost such
  // mistake. It must see the arguments before they are reversed for CLI11.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // "--backup=" has 9 characters, so substr(9) is the file name: "--backup=--dry-run" is
    // refused, while "--backup=--x" passes because --x is no option.
    if (argument.starts_with("--backup=") && names_an_option(argument.substr(9), options))
      return UsageError{"--backup= needs a file name"};
    // These are the options that cannot do without a value, compared whole: "--report=--x" is not
    // equal to "--report" and so is left alone. A new option with a required value has to be added
    // here too, or it could swallow the option after it.
    const bool takes_value = argument == "--pelta" || argument == "--db" ||
                             argument == "--report" || argument == "--keep-backups";
    // An option at the very end has no neighbour to look at; its missing value is left for CLI11
    // to report.
    if (takes_value && i + 1 < arguments.size() && names_an_option(arguments[i + 1], options))
      return UsageError{argument + " needs a value"};
  }
  return std::nullopt;
}

}  // namespace

// The steps depend on their order: raw text checks, the parse, help and version, leftovers and
// repeats, empty values, then contradictions between options. Later steps rely on what earlier
// ones refused or stored.
std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string> arguments) {
  // CLI11 keeps references to this object and to the four locals below it and writes through them
  // during the parse, so they are declared before app and outlive it.
  RunOptions options;
  bool help = false;
  bool version = false;
  std::string backup;
  // Kept as text until the end, so that a wrong number can be quoted in the message as it was
  // typed.
  std::optional<std::string> keep_backups;

  CLI::App app;
  // Called without a name, this removes CLI11's built-in help flag. It would otherwise clash with
  // the --help added below, and asking for help would arrive as an exception.
  app.set_help_flag();
  // On Windows CLI11 by default reads "/name" as an option too; with this off, the options are
  // spelt the same on every platform.
  app.allow_windows_style_options(false);
  // Unknown arguments are collected for app.remaining() instead of being thrown as an error, so
  // that they can be worded further down, after help and version have had their turn.
  app.allow_extras();
  // The list is what the later checks and messages walk, so an option registered on app but left
  // out of it would escape them. The expected(0, 1) on --backup lets it stand with or without a
  // file name.
  std::vector<CLI::Option*> all = {
      app.add_option("--pelta", options.pelta),
      app.add_option("--db", options.db),
      app.add_flag("--no-wait", options.no_wait),
      app.add_flag("--quiet", options.quiet),
      app.add_flag("--summary", options.summary),
      app.add_option("--report", options.report),
      app.add_flag("--dry-run", options.dry_run),
      app.add_flag("--skip-existing", options.skip_existing),
      app.add_flag("--atomic", options.atomic),
      app.add_flag("--remove-duplicates", options.remove_duplicates),
      app.add_flag("--remove-older-copies", options.remove_older_copies),
      app.add_option("--backup", backup)->expected(0, 1),
      app.add_option("--keep-backups", keep_backups),
      app.add_flag("--wait-on-failure", options.wait_on_failure),
      app.add_flag("--help", help),
      app.add_flag("--version", version),
  };
  // "--quiet=1" is a mistake, as it is for GNU tools.
  for (CLI::Option* option : all)
    if (option->get_expected_min() == 0 && option->get_name() != "--backup")
      option->disable_flag_override();

  // Searched in the raw arguments because the bound help variable is of no use when the parse
  // fails. Every error return up to the end of the parse asks this first, so "--pelta --help"
  // shows the help instead of complaining about --pelta.
  const bool help_asked = std::ranges::find(arguments, "--help") != arguments.end();
  // "--pelta=" names nothing; CLI11 would read it as "--pelta" and take the next argument.
  for (const std::string& argument : arguments) {
    // Only a "=" that is both the first and the last one counts: "--pelta=" is caught, while
    // "--pelta=a=" has its first "=" at position 7 of 10 and goes on as the path "a=".
    if (!argument.starts_with("--") || !argument.ends_with("=") ||
        argument.find('=') != argument.size() - 1)
      continue;
    if (help_asked) return ShowHelp{};
    // --backup may stand without a value, so the general "needs a value" would mislead here.
    if (argument == "--backup=") return std::unexpected(UsageError{"--backup= needs a file name"});
    // Cuts off the final "=": "--db=" gives "--db needs a value".
    return std::unexpected(UsageError{argument.substr(0, argument.size() - 1) + " needs a value"});
  }

  // Has to run before the parse: CLI11 would take the following option as the value without an
  // error, and the option meant would be lost.
  if (std::optional<UsageError> wrong = option_taken_as_value(arguments, all)) {
    if (help_asked) return ShowHelp{};
    return std::unexpected(std::move(*wrong));
  }

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    // Fills the bound variables. What it leaves over is read through app.remaining(), not from
    // this vector.
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& error) {
    if (help_asked) return ShowHelp{};
    // ArgumentMismatch derives from ParseError, so its handler must stay first; after the general
    // one it would never be reached and the messages would lose their plain wording.
    return std::unexpected(mismatch_error(error, all));
  } catch (const CLI::ParseError& error) {
    if (help_asked) return ShowHelp{};
    return std::unexpected(UsageError{error.what()});
  }
  // Both returns come before the checks below, so "--help --bogus" shows the help, and "--version
  // --atomic --dry-run" the version. Help wins when both are given. Unlike help, version has no
  // say in the errors returned above.
  if (help) return ShowHelp{};
  if (version) return ShowVersion{};

  for (const std::string& extra : app.remaining()) {
    // A lone "-" is one character long and counts as a stray argument, not as an option. Both
    // branches return, so only the first leftover is reported.
    if (extra.starts_with("-") && extra.size() > 1)
      return std::unexpected(UsageError{"unknown option " + in_quotes(extra)});
    return std::unexpected(UsageError{"unexpected argument " + in_quotes(extra)});
  }
  // Catches a repeat that the parse itself let through; the ones it refused were worded by
  // mismatch_error.
  for (const CLI::Option* option : all)
    if (option->count() > 1)
      return std::unexpected(UsageError{option->get_name() + " was given more than once"});
  // "--pelta=" and "--pelta ''" name nothing.
  for (auto [name, value] : {std::pair{"--pelta", &options.pelta},
                             {"--db", &options.db},
                             {"--report", &options.report},
                             {"--keep-backups", &keep_backups}})
    if (*value && (*value)->empty())
      return std::unexpected(UsageError{std::string(name) + " needs a value"});
  // "lib/" is the folder "lib": the walk and the messages then join names with one separator.
  if (options.pelta)
    options.pelta = std::string(without_trailing_separators(*options.pelta, kNativePathStyle));
  // The string alone cannot tell a missing --backup from one without a name, as it is empty both
  // times; the count can. From here on, an unset options.backup means no backup was asked for, and
  // a set but empty one means the default name.
  if (app.count("--backup") > 0) {
    // "--backup" alone asks for the default name.
    options.backup = backup;
    options.backup_named = !backup.empty();
  }
  // The wider removal is refused on its own instead of switching on --remove-duplicates, so that
  // rows are deleted only when both were asked for.
  if (options.remove_older_copies && !options.remove_duplicates)
    return std::unexpected(
        UsageError{"--remove-older-copies widens --remove-duplicates: give both"});
  // Only options that are pointless without writing are refused. --skip-existing,
  // --remove-duplicates and --report remain allowed, since a dry run can count and report what
  // they would do.
  if (options.dry_run) {
    if (options.atomic)
      return std::unexpected(UsageError{"--atomic writes, and --dry-run writes nothing"});
    if (options.backup)
      return std::unexpected(
          UsageError{"--backup comes before writing, and --dry-run writes nothing"});
    if (keep_backups)
      return std::unexpected(
          UsageError{"--keep-backups removes old backups, and --dry-run writes nothing"});
  }
  // Comes after --backup has been stored in the options, because the test for a dated backup reads
  // it.
  if (keep_backups) {
    // The empty text was refused above, so at least one digit is present. "-1", "+5" and "5x" all
    // fail here, which leaves overflow as the only way the conversion below can go wrong.
    if (!std::ranges::all_of(*keep_backups, [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(UsageError{"--keep-backups is " + in_quotes(*keep_backups) +
                                        ", not a whole number from 0 up (the dated backups "
                                        "kept; 0: all)"});
    // Only a run that makes a dated backup beside the database removes older ones.
    const bool dated_backup = options.backup ? options.backup->empty() : options.remove_duplicates;
    // "--backup" alone makes a dated backup, and so does --remove-duplicates without --backup.
    // "--backup=x.db --remove-duplicates" does not: the named file takes the place of the dated
    // one, and the limit would have nothing to bound.
    if (!dated_backup)
      return std::unexpected(UsageError{
          "--keep-backups bounds the dated backups beside the database, and this run makes "
          "none: give it with --backup (no file name) or --remove-duplicates"});
    std::size_t kept = 0;
    const auto [end, error] =
        std::from_chars(keep_backups->data(), keep_backups->data() + keep_backups->size(), kept);
    // On overflow from_chars leaves kept at 0, which is the value for keeping all. The largest
    // number is stored instead, so that a huge limit stays a limit; with a 64-bit size_t this
    // starts at 18446744073709551616.
    if (error == std::errc::result_out_of_range) kept = std::numeric_limits<std::size_t>::max();
    // Assigned only when the option was given, so otherwise the default in RunOptions stands.
    options.keep_backups = kept;
  }
  return options;
}

// The blank, the version and the line feed are joined as adjacent literals, so
// PELTA2VELUNE_VERSION has to be defined as a quoted string, not as a bare number.
std::string version_text() { return std::string(kProgramName) + " " PELTA2VELUNE_VERSION "\n"; }

// The result has three outcomes the caller must keep apart: an error, a success without a number
// (nothing was asked for), and a success with one, where 0 means no threads that read ahead.
std::expected<std::optional<std::size_t>, UsageError> readers_from(std::string_view value) {
  // An empty value is a success holding an empty optional, not the number 0, which would switch
  // reading ahead off.
  if (value.empty()) return std::optional<std::size_t>();
  // Only digits: from_chars alone would take "4x" as 4, and a sign or a space would go unseen.
  if (!std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(
        UsageError{std::string(kReadersVariable) + " is " + in_quotes(value) +
                   ", not a whole number from 0 up (the threads that read ahead; 0: none)"});
  // This 0 is also what from_chars leaves behind on overflow.
  std::size_t readers = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), readers);
  // Without this a number too large to hold would end as 0 and ask for no threads, the opposite of
  // what was typed. The maximum is no usable count in itself, so whoever starts the threads has to
  // bound it.
  if (error == std::errc::result_out_of_range) readers = std::numeric_limits<std::size_t>::max();
  return std::optional<std::size_t>(readers);
}

// For the message "--db needs a value" the lines are "pelta2velune: --db needs a value" and "Try
// 'pelta2velune --help' for more information." The message itself should therefore carry neither
// the program's name nor a line feed.
std::string usage_error_text(const UsageError& error) {
  return std::string(kProgramName) + ": " + error.message + "\nTry '" + std::string(kProgramName) +
         " --help' for more information.\n";
}

std::string help_text() {
  return R"(Usage: pelta2velune [OPTION]...
Carries your scores from the rhythm game Pelta into the Velune client: every score that Pelta
recorded becomes one row in the Scores table of Velune's score database.

Started without options, it asks for your Pelta installation folder and your Velune score
database (a prompt and a dialog each), imports, lists the charts it could not open and waits
for return. Without a display the prompts read the paths from standard input; a path pasted in
quotes, with blanks around it, as a file:// URI, with its blanks escaped (My\ Games) or starting
with ~/ or $HOME is read as the path it names.

Where to import from and to:
      --pelta DIR        the Pelta installation folder (the one that holds score and songs);
                           no prompt or dialog asks for it
      --db FILE          the Velune score database, which must exist already (it is never
                           created) and be a file the import can write; no prompt or dialog
                           asks for it. A name in SQLite's URI form (file:NAME?...) stands for
                           the file SQLite opens for it; of its parameters only mode (ro, rw)
                           and cache are taken, any other (nolock, vfs, immutable, ...) is a
                           wrong command line

How to import:
      --dry-run          do everything but write: read the database without writing to it,
                           read every chart and score line, list every problem the import
                           would end on (a database it could not write to among them), and
                           a summary; the database is left exactly as it was, with no file
                           beside it that was not there
      --skip-existing    leave out the scores already in the database (the same chart and
                           values, whatever their time, compared as the table compares them,
                           its collations too), so that importing again after more play adds
                           only the new scores; a column with a collation of Velune's own
                           is refused before anything is written
      --atomic           one transaction for the whole import: every row or, when anything
                           fails before the commit, none; much faster than a row at a time.
                           A failure after the commit (the report, the output, the wait,
                           closing the database) says that every row is in the database
      --backup[=FILE]    before the first write, copy the database to FILE (by default
                           NAME.backup-YYYYMMDDTHHMMSSZ.db beside it) and check the copy;
                           FILE is a file name, also when it begins with file:; what a
                           backup stopped part-way left there is removed first
      --keep-backups N   after a run that succeeded, keep the newest N of those dated
                           backups beside the database and remove the older ones (default
                           5; 0 keeps all); a --backup=FILE is never removed
      --remove-duplicates
                         for "I imported twice": delete the rows that are provably a second copy
                         of a score of this Pelta library: the same chart, values and time
                         (within 2 seconds, as FAT disks and ZIP archives keep times) as a score
                         file has now, beyond as many as Pelta recorded (the earliest stay;
                         other rows are never touched); one transaction, with a --backup first;
                         with --skip-existing it also inserts what is missing. A row with data
                         of Velune's own (a column the import does not write holds other than
                         NULL or its default) or that another row refers to is never deleted: a
                         bare copy goes instead. The score files behind links below score are
                         read (not imported) as part of the library. Rows that differ from a
                         score only in an earlier or later time stay and are counted; in a
                         terminal (without --quiet or --no-wait) the copies at earlier times are
                         listed, with the question whether they were imported from this folder
                         before (r removes them; return keeps them). Nothing is removed while a
                         folder below score cannot be read; for a score file whose chart cannot
                         be opened, as many more rows of each of its scores stay as the file
                         holds. A Scores that is a view, or whose rows have no id, is refused
                         before the backup.
      --remove-older-copies
                         with --remove-duplicates, for one installation and one player folder
                         only: also delete rows that differ from a score only in an earlier
                         time (an import made before Pelta rewrote the score file); per score,
                         as many rows stay as Pelta recorded, first those at the score file's
                         time, then those with Velune's data or a reference, then the
                         earliest. Another installation's or player's identical play would go
                         too

What it shows:
      --quiet            no progress line
      --summary          counts and time at the end
      --report FILE      a CSV file with one record per score file: its chart, chart hash,
                           time, rows inserted, skipped (and removed), and how it ended;
                           written at the end of every run that opens the database, also one
                           that fails, replacing FILE (a run that ends before, at a cancelled
                           prompt or a failed check, leaves FILE as it was). FILE must be a
                           file, not the database, its -journal, -wal or -shm file, the
                           backup or any other SQLite database (nor may FILE-journal,
                           FILE-wal or FILE-shm be one of the database's files, which holds
                           for the backup too), and its folder must exist and take a new file.
                           A link is followed to the file it names; /dev/fd/N, /dev/stdout
                           and standard output's own file are written through that
                           descriptor, after what the run printed there (appended where it
                           was opened for appending), a fifo or a terminal straight into;
                           none of them is read
      --no-wait          do not wait for return at the end
      --wait-on-failure  also wait for return when a failure or a wrong command line ends
                           the run (for a window that closes when the program ends)
      --help             show this help and exit
      --version          show the version and exit

To import again after playing more, use --skip-existing with --atomic: scores already there are
left out, and a failure before the commit leaves the database as it was.
If you imported twice, or are not sure, add --remove-duplicates to --skip-existing: afterwards
no score of the library is there more often than Pelta recorded it at the time its score file
has now, and nothing another installation or player may have put in is touched.

Exit status:
  0    the import completed (for a dry run: it would complete)
  1    a dry run found problems the import would end on, or folders below score that it
       could not read
  2    the command line is wrong: an option lacks its value, the --db file does not exist,
       is a folder or no file, the import could not write to it (a dry run lists that as a
       problem instead), or its URI sets a parameter besides mode and cache, the --pelta
       folder is not a Pelta installation, the --report or --backup file is the database or
       one of its files (or, on Windows, its name ends with a dot or a space), the report
       names a folder, a socket or another user's file in a sticky folder, or its folder does
       not exist, a name or path is longer than the system or SQLite takes,
       PELTA2VELUNE_READERS is not a whole number; nothing was written
  101  a failure ended the run; the message on standard error says which. Standard output
       and the report's folder are tried before the first write: when they fail, nothing
       was written. After that, rows inserted before the failure stay; with --atomic and
       --remove-duplicates nothing is written. A message that ends with "every row of this
       import is in the database" came after the last row was in (or after the commit),
       and a failed commit says what it found

Examples:
  See what an import would do, then import without a dialog and keep a backup:
    pelta2velune --pelta ~/Games/Pelta --db ~/velune/scores.db --dry-run --skip-existing
    pelta2velune --pelta ~/Games/Pelta --db ~/velune/scores.db --skip-existing --atomic --backup
  Make the database right after importing twice (the first command only counts):
    pelta2velune --pelta ~/Games/Pelta --db ~/velune/scores.db --dry-run --skip-existing \
      --remove-duplicates
    pelta2velune --pelta ~/Games/Pelta --db ~/velune/scores.db --skip-existing --remove-duplicates
  A scripted import that leaves a record of every score file:
    pelta2velune --pelta "$PELTA" --db "$DB" --no-wait --quiet --summary --report import.csv
)";
}

}  // namespace pelta
