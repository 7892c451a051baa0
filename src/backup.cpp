#include "backup.hpp"

#include <sqlite3.h>

#include <optional>
#include <random>
#include <vector>

#include "platform/platform.hpp"

namespace pelta {
namespace {

std::string two(unsigned value) {
  char text[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
  return text;
}

// Closes the copy's connection on every way out.
struct CopyConnection {
  sqlite3* handle = nullptr;
  ~CopyConnection() { sqlite3_close(handle); }
};

// Copies into the file at file; messages name the backup by path, the name it will have.
std::expected<void, BackupError> copy_into(ScoreDatabase& db, const std::string& file,
                                           const std::string& path) {
  CopyConnection copy;
  int code = sqlite3_open_v2(file.c_str(), &copy.handle, SQLITE_OPEN_READWRITE, nullptr);
  if (code != SQLITE_OK)
    return std::unexpected(BackupError{"cannot open the backup " + path + ": " +
                                       sqlite_error(copy.handle, code).describe()});
  sqlite3_busy_timeout(copy.handle, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle, "main", db.handle(), "main");
  if (backup == nullptr)
    return std::unexpected(
        BackupError{"cannot start the backup to " + path + ": " +
                    sqlite_error(copy.handle, sqlite3_errcode(copy.handle)).describe()});
  // All pages in one step, so that the copy is one consistent state of the database.
  const int stepped = sqlite3_backup_step(backup, -1);
  code = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || code != SQLITE_OK) {
    // Another program that holds the database locked is what the player meets most here.
    const SqliteError error = sqlite_error(copy.handle, code != SQLITE_OK ? code : stepped);
    return std::unexpected(
        BackupError{"the backup to " + path + " failed: " + error.describe(), error.hint()});
  }

  sqlite3_stmt* check = nullptr;
  code = sqlite3_prepare_v2(copy.handle, "PRAGMA quick_check", -1, &check, nullptr);
  std::string verdict;
  if (code == SQLITE_OK) {
    while ((code = sqlite3_step(check)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(check, 0);
      if (!verdict.empty()) verdict += "; ";
      verdict += text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(check);
  }
  if (code != SQLITE_DONE)
    return std::unexpected(BackupError{"the backup " + path + " could not be checked: " +
                                       sqlite_error(copy.handle, code).describe()});
  if (verdict != "ok")
    return std::unexpected(BackupError{"the backup " + path + " is not sound: " + verdict});
  return {};
}

}  // namespace

bool is_empty_database(std::string_view file) {
  constexpr std::size_t kSchemaPageStart = 100;  // page 1 holds the file header first
  constexpr unsigned char kLeafTablePage = 13;
  if (file.size() < kSchemaPageStart + 8 || !file.starts_with(kSqliteHeader)) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(file[at]); };
  // The page size, big-endian; 1 stands for 65536.
  std::size_t page_size = std::size_t{byte(16)} << 8 | byte(17);
  if (page_size == 1) page_size = 65536;
  // One page, and on it the schema table's page without a single row: no table, no index.
  return file.size() == page_size && byte(kSchemaPageStart) == kLeafTablePage &&
         byte(kSchemaPageStart + 3) == 0 && byte(kSchemaPageStart + 4) == 0;
}

std::string default_backup_path(std::string_view db_path,
                                std::chrono::system_clock::time_point now) {
  // The name's last extension goes; a dot that starts the name or lies in a folder name is no
  // extension.
#ifdef _WIN32
  const std::size_t name_start = db_path.find_last_of("\\/");
#else
  const std::size_t name_start = db_path.rfind('/');
#endif
  const std::size_t name_from = name_start == std::string_view::npos ? 0 : name_start + 1;
  std::size_t dot = db_path.rfind('.');
  if (dot == std::string_view::npos || dot <= name_from) dot = db_path.size();

  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  std::string stamp = std::to_string(static_cast<int>(date.year())) +
                      two(static_cast<unsigned>(date.month())) +
                      two(static_cast<unsigned>(date.day())) + "T" +
                      two(static_cast<unsigned>(time.hours().count())) +
                      two(static_cast<unsigned>(time.minutes().count())) +
                      two(static_cast<unsigned>(time.seconds().count())) + "Z";
  return std::string(db_path.substr(0, dot)) + ".backup-" + stamp + ".db";
}

std::string numbered_backup_path(std::string_view path, unsigned number) {
  const std::size_t extension = path.ends_with(".db") ? path.size() - 3 : path.size();
  return std::string(path.substr(0, extension)) + "-" + std::to_string(number) +
         std::string(path.substr(extension));
}

std::expected<std::string, BackupError> back_up_score_db(ScoreDatabase& db, const std::string& path,
                                                         BackupName naming) {
  // A file that is there already is never replaced: said before anything is copied.
  if (naming == BackupName::Exactly) {
    const std::expected<bool, IoError> there = platform::path_exists(path);
    if (there && *there)
      return std::unexpected(BackupError{"cannot create the backup " + path +
                                         ": a file of that name exists, and it is never replaced"});
  }
  // The copy is made under a name of its own, which a run stopped part-way leaves behind; no
  // player takes it for a backup, and no later run reads it. It is held while this run works on
  // it, so that a later run can tell a copy whose writer is gone (and remove it) from one still
  // being made.
  std::random_device random;
  std::string temporary;
  std::optional<platform::HeldFile> held;
  std::optional<IoError> not_created;
  for (int attempt = 0; attempt < 16 && !held; ++attempt) {
    char suffix[9];
    const unsigned value = random();
    for (int i = 0; i < 8; ++i) suffix[i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
    suffix[8] = '\0';
    temporary = path + ".incomplete-" + suffix;
    std::expected<platform::HeldFile, IoError> created = platform::create_held_file(temporary);
    if (created) {
      held.emplace(std::move(*created));
    } else {
      not_created = std::move(created.error());
      if (not_created->kind() != IoError::Kind::AlreadyExists) break;
    }
  }
  if (!held)
    return std::unexpected(
        BackupError{"cannot create the backup " + path + ": " + not_created->describe()});
  // SQLite may make a rollback journal, or a write-ahead log and its index, beside the copy; the
  // name is new, so every one of them belongs to this backup.
  std::vector<std::string> ours = {temporary};
  for (std::string_view suffix : {"-journal", "-wal", "-shm"})
    ours.push_back(temporary + std::string(suffix));
  std::expected<void, BackupError> copied = copy_into(db, temporary, path);
  // Closed cleanly, the copy is one file: a journal, log or index still beside it means the close
  // failed part-way, and such a copy is not trusted.
  for (std::size_t i = 1; copied && i < ours.size(); ++i) {
    const std::expected<bool, IoError> there = platform::path_exists(ours[i]);
    if (!there || *there)
      copied = std::unexpected(
          BackupError{"the backup " + path + " was not closed cleanly: " + ours[i] + " is left"});
  }
  std::string made = path;
  if (copied) {
    for (unsigned number = 2;; ++number) {
      std::expected<void, IoError> named = platform::rename_without_replacing(temporary, made);
      if (named) break;
      // Two runs of the same second: the default name takes the next number.
      if (naming == BackupName::OrNextFree &&
          named.error().kind() == IoError::Kind::AlreadyExists && number < 1000) {
        made = numbered_backup_path(path, number);
        continue;
      }
      copied = std::unexpected(
          BackupError{"cannot create the backup " + made + ": " + named.error().describe()});
      break;
    }
  }
  if (copied) return made;
  // Everything the failed backup made goes; what cannot be removed is named.
  std::string left;
  for (const std::string& file : ours) {
    // One that cannot even be examined is tried all the same, and named if it stays.
    const std::expected<bool, IoError> there = platform::path_exists(file);
    if (there && !*there) continue;
    const std::expected<void, IoError> removed = platform::remove_file(file);
    if (removed || removed.error().kind() == IoError::Kind::NotFound) continue;
    left += (left.empty() ? "" : ", ") + file + " (" + removed.error().describe() + ")";
  }
  if (!left.empty()) copied.error().message += "; left behind: " + left;
  return std::unexpected(std::move(copied.error()));
}

}  // namespace pelta
