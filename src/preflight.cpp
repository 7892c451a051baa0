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

// The files of the database that a report or a backup must not be: the database itself and the
// ones SQLite keeps beside it, named from the path as given and from its resolved form (SQLite
// names them after the file a link leads to).
struct DatabaseFile {
  std::string path;
  std::string what;
};

std::vector<DatabaseFile> database_files(const std::string& db_path) {
  std::vector<DatabaseFile> files = {{db_path, "the database"}};
  const std::string resolved = platform::full_path(db_path);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string what = std::string("the database's ") + suffix + " file";
    files.push_back({db_path + suffix, what});
    if (resolved != db_path) files.push_back({resolved + suffix, what});
  }
  return files;
}

std::optional<std::string> same_as_database(std::string_view role, const std::string& path,
                                            const std::string& db_path) {
  for (const DatabaseFile& file : database_files(db_path))
    if (platform::same_file(path, file.path))
      return std::string(role) + " " + quoted(path) + " is the same file as " + file.what + " " +
             quoted(file.path);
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

std::optional<std::string> check_output_paths(const std::optional<std::string>& report,
                                              const std::optional<std::string>& backup,
                                              const std::string& db_path) {
  if (backup)
    if (std::optional<std::string> wrong = same_as_database("the backup", *backup, db_path))
      return wrong;
  if (!report) return std::nullopt;
  if (std::optional<std::string> wrong = same_as_database("the report", *report, db_path))
    return wrong;
  if (backup && platform::same_file(*report, *backup))
    return "the report " + quoted(*report) + " is the same file as the backup " + quoted(*backup);
  if (is_sqlite_database(*report))
    return "the report " + quoted(*report) +
           " is an SQLite database, which a report never replaces";
  return check_folder_takes_a_file(*report);
}

}  // namespace pelta
