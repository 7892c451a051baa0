#include "preflight.hpp"

#include <algorithm>
#include <expected>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "backup.hpp"
#include "database_uri.hpp"
#include "path_components.hpp"
#include "platform/platform.hpp"
#include "score_db.hpp"

namespace pelta {
namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// True when the file at path begins as every SQLite database does.
bool is_sqlite_database(const std::string& path) {
  return first_bytes_of(path, kSqliteHeader.size()) == kSqliteHeader;
}

// The names SQLite gives the files it keeps beside a database: the rollback journal, the
// write-ahead log and its index. A super-journal ("-mj" and random digits) is written only by a
// transaction that spans several attached databases, which no connection of this program makes.
constexpr std::string_view kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};
constexpr std::string_view kSuperJournalSuffix = "-mj";

// A file of the database that nothing the run makes may be: the path judged, and how a message
// names it.
struct DatabaseFile {
  std::string path;
  std::string shown;
  std::string what;
};

// The database as the checks judge it: the file SQLite opens for db_path, and how messages name
// it (db_path itself, unless SQLite reads it as a URI naming another file).
struct Database {
  std::string given;
  std::string file;
  std::string shown;
};

std::expected<Database, std::string> database_named(const std::string& db_path) {
  std::expected<std::string, SqliteError> file = database_file_for(db_path);
  // Any other name is the file SQLite opens; one SQLite cannot resolve (a folder on the way that
  // cannot be examined) is judged as given, where the system's own error shows.
  if (!file && !is_uri(db_path)) file = db_path;
  if (!file)
    return std::unexpected("the database " + quoted(db_path) +
                           " cannot be examined: " + file.error().describe());
  const std::string shown =
      is_uri(db_path) && !file->empty() ? platform::full_path(*file) : db_path;
  return Database{db_path, std::move(*file), shown};
}

// The database and its companions: named after the file SQLite opens, which is also the name
// SQLite gives the companions, after its full path with links resolved, and after the path as
// given (SQLite names the companions after a link itself where it does not resolve it).
std::vector<DatabaseFile> database_files(const Database& db) {
  std::vector<std::string> names = {db.file, platform::full_path(db.file)};
  if (!is_uri(db.given)) names.push_back(db.given);
  std::vector<DatabaseFile> files;
  files.reserve(names.size() * (1 + std::size(kCompanionSuffixes)));
  for (const std::string& name : names) files.push_back({name, db.shown, "the database"});
  for (std::string_view suffix : kCompanionSuffixes) {
    const std::string what = "the database's " + std::string(suffix) + " file";
    for (const std::string& name : names)
      files.push_back({name + std::string(suffix), db.shown + std::string(suffix), what});
  }
  return files;
}

// The files a run makes for an output: the file itself and, as SQLite may open any of them as a
// database (the backup it opens; any file whose name makes it another file's companion), the
// companions named after it.
std::vector<std::string> files_made_for(const std::string& path) {
  std::vector<std::string> files = {path};
  for (std::string_view suffix : kCompanionSuffixes) files.push_back(path + std::string(suffix));
  return files;
}

// The folder and the name of a full path; a root keeps its separator ("/", "C:\\").
std::pair<std::string, std::string> folder_and_name(const std::string& full) {
  const std::size_t slash = full.find_last_of(platform::kSeparator == '/' ? "/" : "\\/");
  if (slash == std::string::npos) return {".", full};
  const bool root = slash == 0 || (slash == 2 && full[1] == ':');
  return {full.substr(0, root ? slash + 1 : slash), full.substr(slash + 1)};
}

// True when path is named as a super-journal of the database would be: in the database's folder
// (compared as files, so that another drive letter or a linked folder leading there is the same
// folder) with a name that begins with the database's and "-mj".
bool names_a_super_journal(const std::string& path, const Database& db) {
  const auto [folder, name] = folder_and_name(platform::full_path(path));
  std::vector<std::string> names = {db.file};
  if (!is_uri(db.given)) names.push_back(db.given);
  for (const std::string& database : names) {
    const auto [db_folder, db_name] = folder_and_name(platform::full_path(database));
    if (platform::name_starts_with(name, db_name + std::string(kSuperJournalSuffix)) &&
        platform::same_file(folder, db_folder))
      return true;
  }
  return false;
}

// Compared as the system resolves each path (platform::same_file): the working folder joined to a
// relative name, links followed where they exist, a name that does not exist yet by its existing
// folder's resolved path. path is the file written; given is how the player named it.
std::optional<std::string> same_as_database(std::string_view role, const std::string& given,
                                            const std::string& path, const Database& db) {
  if (db.file.empty()) return std::nullopt;
  const std::vector<DatabaseFile> database = database_files(db);
  for (const std::string& made : files_made_for(path))
    for (const DatabaseFile& file : database)
      if (platform::same_file(made, file.path)) {
        if (made == path)
          return std::string(role) + " " + quoted(given) + " is the same file as " + file.what +
                 " " + quoted(file.shown);
        return std::string(role) + " " + quoted(given) + " cannot be used: SQLite names a file " +
               quoted(made) + " after it, and that is the same file as " + file.what + " " +
               quoted(file.shown);
      }
  if (names_a_super_journal(path, db))
    return std::string(role) + " " + quoted(given) +
           " is named as a super-journal of the database " + quoted(db.shown);
  return std::nullopt;
}

// Windows' own programs (cmd's del, Explorer) drop a dot or a space at the end of a name, and
// would take such a file for another one: "velune.db." for "velune.db". The program names every
// file verbatim and could make it, so a file it writes is never named so; names it only reads
// (a Pelta folder "Vol.") stay as they are.
std::optional<std::string> misread_by_windows(std::string_view role, const std::string& given,
                                              const std::string& path) {
  if constexpr (kNativePathStyle != PathStyle::Windows) return std::nullopt;
  const std::string_view name = folder_and_name(path).second;
  if (name.empty() || name == "." || name == ".." || (!name.ends_with('.') && !name.ends_with(' ')))
    return std::nullopt;
  const std::string_view kept = name.substr(0, name.find_last_not_of(". ") + 1);
  return std::string(role) + " " + quoted(given) +
         (path == given ? "" : " (" + quoted(path) + ")") + " cannot be used: its name ends with " +
         (name.ends_with('.') ? "a dot" : "a space") +
         ", and Windows' own programs take such a name for another file (" + quoted(kept) +
         "): name it without";
}

// Creates a file of a new name beside path and removes it again: whether the report's folder
// exists and takes a new file is known before the import, not after it.
std::optional<std::string> check_folder_takes_a_file(const std::string& given,
                                                     const std::string& path) {
  const std::string full = platform::full_path(path);
  const std::string folder = folder_and_name(full).first;
  const std::string where = path == given ? "" : " (written to " + quoted(path) + ")";
  const std::expected<bool, IoError> exists = platform::is_folder(folder);
  if (!exists)
    return "the folder of the report " + quoted(given) + where +
           " cannot be examined: " + exists.error().describe();
  if (!*exists) return "the folder of the report " + quoted(given) + where + " does not exist";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    // A short name of its own: a report name as long as the folder takes is no reason to fail.
    const std::string probe = (folder.ends_with(platform::kSeparator) || folder.ends_with('/')
                                   ? folder
                                   : folder + platform::kSeparator) +
                              ".pelta2velune-" + std::to_string(random() % 1000000);
    std::expected<void, IoError> created = platform::create_new_file(probe);
    if (!created && created.error().kind() == IoError::Kind::AlreadyExists && attempt < 10)
      continue;
    if (!created)
      return "no file can be created beside the report " + quoted(given) + where + ": " +
             created.error().describe();
    // The file is ours alone: a removal that fails is tried once more before the player's
    // folder is left with it.
    std::expected<void, IoError> removed = platform::remove_file(probe);
    if (!removed) removed = platform::remove_file(probe);
    if (!removed)
      return "the test file " + quoted(probe) +
             " beside the report cannot be removed: " + removed.error().describe();
    return std::nullopt;
  }
}

// Whether a file the run makes at path (full: its full path) fits the system's limits: its name,
// which carries while it is made as much more as growth_text is long (the growth named in the
// message), in its folder; and the whole path as given, which writing it through a temporary
// file of its own in the same folder may make longer.
std::optional<std::string> check_name_fits(std::string_view role, const std::string& given,
                                           const std::string& path, std::string_view growth_text,
                                           bool temporary_beside) {
  const auto [folder, name] = folder_and_name(platform::full_path(path));
  const std::string unit(platform::kNameSizeUnit);
  const std::size_t size = platform::name_size(name);
  const std::size_t growth = platform::name_size(growth_text);
  if (const std::optional<std::size_t> most = platform::max_name_size(folder);
      most && size + growth > *most) {
    std::string text = std::string(role) + " " + quoted(given) + " cannot be made: its name is " +
                       std::to_string(size) + " " + unit + " long";
    if (growth > 0)
      text += ", while it is made it carries " + std::to_string(growth) + " more (" +
              quoted(std::string("NAME") + std::string(growth_text)) + ")";
    text += ", and its folder takes names of at most " + std::to_string(*most) + " " + unit;
    if (growth > 0 && *most > growth)
      text += ": name one of at most " + std::to_string(*most - growth) + " " + unit;
    return text;
  }
  const std::size_t path_size = platform::name_size(path);
  std::size_t most_path = platform::max_path_size();
  // The temporary file beside it has a short name of its own, which may still be the longer one.
  if (temporary_beside && size < platform::kTemporaryNameSize)
    most_path -= platform::kTemporaryNameSize - size;
  if (path_size > most_path)
    return std::string(role) + " " + quoted(given) + " cannot be made: its path is " +
           std::to_string(path_size) + " " + unit +
           " long, and the system takes paths of at most " + std::to_string(most_path) + " " +
           unit + " for it";
  return std::nullopt;
}

// The backup is made by SQLite under its temporary name: that full path, with the "-journal"
// SQLite names after it, must fit SQLite's limit for a database path.
std::optional<std::string> check_backup_fits_sqlite(const std::string& backup) {
  const std::string full = platform::full_path(backup);
  const std::size_t temporary = std::string_view(kBackupNameWhileMade).find("-journal");
  const std::size_t most = max_database_path_size();
  if (full.size() + temporary <= most) return std::nullopt;
  return "the backup " + quoted(backup) + " cannot be made: its full path " + quoted(full) +
         " is " + std::to_string(full.size()) + " bytes long, SQLite writes it under a name " +
         std::to_string(temporary) +
         " bytes longer (NAME.incomplete-XXXXXXXX), and SQLite opens files of full paths of at "
         "most " +
         std::to_string(most) + " bytes: name a backup whose full path has at most " +
         std::to_string(most > temporary ? most - temporary : 0) + " bytes";
}

// Why the report, written into rather than replaced, cannot take the CSV; nothing when it can. A
// stream is never opened before its turn, which could wait for a reader, nor read, which could
// wait for a writer: it only has to let the run write.
std::optional<std::string> check_written_into(const std::string& report,
                                              const platform::WriteTarget& target) {
  using Kind = platform::WriteTarget::Kind;
  if (target.kind == Kind::StandardOutput) {
    if (std::expected<void, IoError> out = platform::check_standard_output(); !out)
      return "the report " + quoted(report) +
             " is standard output's file, which cannot be written: " + out.error().describe();
    return std::nullopt;
  }
  if (target.kind == Kind::Descriptor) {
    if (std::expected<void, IoError> open = platform::check_descriptor(target.descriptor); !open)
      return "the report " + quoted(report) + " names descriptor " +
             std::to_string(target.descriptor) +
             ", which the program was not started with open for writing: " +
             open.error().describe();
    return std::nullopt;
  }
  if (std::expected<platform::FileKind, IoError> kind = platform::kind_of(target.path);
      kind && *kind == platform::FileKind::Socket)
    return "the report " + quoted(report) +
           " is a socket, which cannot be opened as a file: name a file, a fifo or /dev/stdout";
  if (std::expected<void, IoError> writable = platform::check_may_write(target.path); !writable)
    return "the report " + quoted(report) + " cannot be written: " + writable.error().describe();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> backup_path_for(const RunOptions& options, const std::string& db_path,
                                           std::chrono::system_clock::time_point now) {
  // A run that deletes duplicates never goes without a backup.
  const bool deleting = options.remove_duplicates && !options.dry_run;
  if (!options.backup && !deleting) return std::nullopt;
  if (options.backup && !options.backup->empty()) return options.backup;
  // Beside the file SQLite opens, also for a URI, which names it among its parameters.
  std::string database = db_path;
  if (is_uri(db_path))
    if (std::expected<Database, std::string> db = database_named(db_path); db && !db->file.empty())
      database = db->shown;
  return default_backup_path(database, now);
}

std::optional<std::string> check_report_names_a_file(const std::string& report) {
  const bool separator_last =
      !report.empty() && (report.back() == '/' || report.back() == platform::kSeparator);
  if (separator_last)
    return "the report " + quoted(report) + " names a folder: name the report's file";
  const std::expected<bool, IoError> folder = platform::is_folder(report);
  if (folder && *folder)
    return "the report " + quoted(report) + " is a folder: name the report's file";
  return std::nullopt;
}

std::optional<std::string> check_output_paths(const std::optional<std::string>& report,
                                              const std::optional<std::string>& backup,
                                              const std::string& db_path) {
  if (!report && !backup) return std::nullopt;
  const std::expected<Database, std::string> db = database_named(db_path);
  if (!db) return db.error();
  if (backup) {
    if (std::optional<std::string> wrong = misread_by_windows("the backup", *backup, *backup))
      return wrong;
    if (std::optional<std::string> wrong = same_as_database("the backup", *backup, *backup, *db))
      return wrong;
    if (std::optional<std::string> wrong =
            check_name_fits("the backup", *backup, *backup, kBackupNameWhileMade, false))
      return wrong;
    if (std::optional<std::string> wrong = check_backup_fits_sqlite(*backup)) return wrong;
  }
  if (!report) return std::nullopt;
  if (std::optional<std::string> wrong = check_report_names_a_file(*report)) return wrong;
  if (std::optional<std::string> wrong = misread_by_windows("the report", *report, *report))
    return wrong;
  // Every check below judges the file the report is really written to: the end of a link.
  const std::expected<platform::WriteTarget, IoError> target = platform::write_target(*report);
  if (!target)
    return "the report " + quoted(*report) + " cannot be examined: " + target.error().describe();
  const std::string& file = target->path;
  if (file != *report)
    if (std::optional<std::string> wrong = misread_by_windows("the report", *report, file))
      return wrong;
  if (std::optional<std::string> wrong = same_as_database("the report", *report, file, *db))
    return wrong;
  if (backup)
    for (const std::string& made : files_made_for(*backup))
      if (platform::same_file(file, made))
        return "the report " + quoted(*report) + " is the same file as " +
               (made == *backup ? "the backup " : "the backup's companion ") + quoted(made);
  if (target->written_into()) return check_written_into(*report, *target);
  if (std::optional<std::string> wrong = check_name_fits("the report", *report, file, "", true))
    return wrong;
  if (is_sqlite_database(file))
    return "the report " + quoted(*report) +
           " is an SQLite database, which a report never replaces";
  const std::string where = file == *report ? "" : " (" + quoted(file) + ")";
  const std::expected<bool, IoError> replaceable = platform::may_replace(file);
  if (!replaceable)
    return "the report " + quoted(*report) + where +
           " cannot be examined: " + replaceable.error().describe();
  if (!*replaceable)
    return "the report " + quoted(*report) + where +
           " cannot be replaced: it belongs to another user, in a folder where only a file's "
           "owner may replace it (sticky, as the system's temporary folder is); name another file";
  return check_folder_takes_a_file(*report, file);
}

std::optional<std::string> check_database_name(const std::string& db_path) {
  if (std::optional<std::string> refused = refused_uri_parameter(db_path)) return refused;
  const std::expected<Database, std::string> db = database_named(db_path);
  if (!db || db->file.empty()) return std::nullopt;
  const std::expected<platform::FileKind, IoError> kind = platform::kind_of(db->file);
  if (!kind || *kind == platform::FileKind::Nothing || *kind == platform::FileKind::File ||
      *kind == platform::FileKind::Folder)
    return std::nullopt;
  return "the database " + quoted(db_path) +
         (db->shown == db_path ? "" : " (SQLite opens " + quoted(db->shown) + " for it)") + " is " +
         std::string(platform::kind_text(*kind)) + ", not a file: name the database file";
}

std::optional<std::string> check_database_path_size(const std::string& db_path) {
  const std::expected<Database, std::string> db = database_named(db_path);
  if (!db || db->file.empty()) return std::nullopt;
  const std::string full = platform::full_path(db->file);
  const std::size_t most = max_database_path_size();
  if (full.size() <= most) return std::nullopt;
  return "the database " + quoted(db_path) + " cannot be opened: its full path " + quoted(full) +
         " is " + std::to_string(full.size()) +
         " bytes long, and SQLite opens databases of full paths of at most " +
         std::to_string(most) + " bytes: move it to a shorter path";
}

std::optional<std::string> why_database_takes_no_writes(const std::string& db_path) {
  if (uri_mode(uri_parameters(db_path)) == UriMode::ReadOnly)
    return std::string("is opened read-only by its URI (mode=ro), and the import writes to it");
  const std::expected<Database, std::string> db = database_named(db_path);
  if (!db || db->file.empty()) return std::nullopt;
  if (std::expected<void, IoError> writable = platform::check_may_write(db->file);
      !writable && writable.error().kind() != IoError::Kind::NotFound)
    return "cannot be written: " + writable.error().describe();
  const std::string folder = folder_and_name(platform::full_path(db->file)).first;
  if (std::expected<void, IoError> takes = platform::check_may_create_in(folder); !takes)
    return "cannot be written: its folder " + quoted(folder) +
           " takes no new file, and SQLite makes its journal there (" + takes.error().describe() +
           ")";
  return std::nullopt;
}

}  // namespace pelta
