#include "preflight.hpp"

#include <array>
#include <expected>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "backup.hpp"
#include "platform/platform.hpp"

namespace pelta {
namespace {

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// True when the file at path begins as every SQLite database does.
bool is_sqlite_database(const std::string& path) {
  std::expected<platform::File, IoError> file = platform::open_for_reading(path);
  if (!file) return false;
  std::array<char, kSqliteHeader.size()> header{};
  std::size_t have = 0;
  while (have < header.size()) {
    std::expected<std::size_t, IoError> got = file->read(std::span(header).subspan(have));
    if (!got || *got == 0) return false;
    have += *got;
  }
  return std::string_view(header.data(), header.size()) == kSqliteHeader;
}

// The names SQLite gives the files it keeps beside a database: the rollback journal, the
// write-ahead log and its index. A super-journal ("-mj" and random digits) is written only by a
// transaction that spans several attached databases, which no connection of this program makes.
constexpr std::string_view kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};
constexpr std::string_view kSuperJournalSuffix = "-mj";

// A file of the database that nothing the run makes may be.
struct DatabaseFile {
  std::string path;
  std::string what;
};

// The database and its companions, named after the path as given and after its full path with
// links resolved: SQLite names the companions after the file a link leads to.
std::vector<DatabaseFile> database_files(const std::string& db_path) {
  std::vector<DatabaseFile> files = {{db_path, "the database"}};
  const std::string resolved = platform::full_path(db_path);
  for (std::string_view suffix : kCompanionSuffixes) {
    const std::string what = "the database's " + std::string(suffix) + " file";
    files.push_back({db_path + std::string(suffix), what});
    files.push_back({resolved + std::string(suffix), what});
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

// True when path is named as a super-journal of the database would be.
bool names_a_super_journal(const std::string& path, const std::string& db_path) {
  const std::string full = platform::full_path(path);
  for (const std::string& db : {platform::full_path(db_path), db_path})
    if (full.starts_with(platform::full_path(db) + std::string(kSuperJournalSuffix))) return true;
  return false;
}

// Compared as the system resolves each path (platform::same_file): the working folder joined to a
// relative name, links followed where they exist, a name that does not exist yet by its existing
// folder's resolved path.
std::optional<std::string> same_as_database(std::string_view role, const std::string& path,
                                            const std::string& db_path) {
  const std::vector<DatabaseFile> database = database_files(db_path);
  for (const std::string& made : files_made_for(path))
    for (const DatabaseFile& file : database)
      if (platform::same_file(made, file.path)) {
        if (made == path)
          return std::string(role) + " " + quoted(path) + " is the same file as " + file.what +
                 " " + quoted(file.path);
        return std::string(role) + " " + quoted(path) + " cannot be used: SQLite names a file " +
               quoted(made) + " after it, and that is the same file as " + file.what + " " +
               quoted(file.path);
      }
  if (names_a_super_journal(path, db_path))
    return std::string(role) + " " + quoted(path) +
           " is named as a super-journal of the database " + quoted(db_path);
  return std::nullopt;
}

// Creates a file of a new name beside path and removes it again: whether the report's folder
// exists and takes a new file is known before the import, not after it.
std::optional<std::string> check_folder_takes_a_file(const std::string& path) {
  const std::string full = platform::full_path(path);
  const std::size_t slash = full.find_last_of(platform::kSeparator == '/' ? "/" : "\\/");
  std::string folder = ".";
  if (slash != std::string::npos) {
    // A root keeps its separator ("/", "C:\\"); any other folder is named without one.
    const bool root = slash == 0 || (slash == 2 && full[1] == ':');
    folder = full.substr(0, root ? slash + 1 : slash);
  }
  const std::expected<bool, IoError> exists = platform::is_folder(folder);
  if (!exists)
    return "the folder of the report " + quoted(path) +
           " cannot be examined: " + exists.error().describe();
  if (!*exists) return "the folder of the report " + quoted(path) + " does not exist";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string probe = full + ".write-test-" + std::to_string(random());
    std::expected<void, IoError> created = platform::create_new_file(probe);
    if (!created && created.error().kind() == IoError::Kind::AlreadyExists && attempt < 10)
      continue;
    if (!created)
      return "no file can be created beside the report " + quoted(path) + ": " +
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

}  // namespace

std::optional<std::string> backup_path_for(const RunOptions& options, const std::string& db_path,
                                           std::chrono::system_clock::time_point now) {
  // A run that deletes duplicates never goes without a backup.
  const bool deleting = options.remove_duplicates && !options.dry_run;
  if (!options.backup && !deleting) return std::nullopt;
  if (!options.backup || options.backup->empty()) return default_backup_path(db_path, now);
  return options.backup;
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
  if (backup)
    if (std::optional<std::string> wrong = same_as_database("the backup", *backup, db_path))
      return wrong;
  if (!report) return std::nullopt;
  if (std::optional<std::string> wrong = check_report_names_a_file(*report)) return wrong;
  if (std::optional<std::string> wrong = same_as_database("the report", *report, db_path))
    return wrong;
  if (backup)
    for (const std::string& made : files_made_for(*backup))
      if (platform::same_file(*report, made))
        return "the report " + quoted(*report) + " is the same file as " +
               (made == *backup ? "the backup " : "the backup's companion ") + quoted(made);
  if (is_sqlite_database(*report))
    return "the report " + quoted(*report) +
           " is an SQLite database, which a report never replaces";
  return check_folder_takes_a_file(*report);
}

}  // namespace pelta
