/*
 * Sorts out which files beside a database are its dated backups or the remains of copies stopped
 * part-way, and removes the ones that are to go. Names are parsed strictly first: a file whose
 * name does not fit to the last character is left alone. Older backups must also begin with
 * SQLite's header, which is looked at once when the files are chosen and again at the moment of
 * removal. Paths are split into folder and name, the folder is listed, and the parts are joined
 * again for each removal. The functions that remove files return one line of text for the player,
 * or nothing when there is nothing to tell.
 */
#include "backups_kept.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "path_components.hpp"
#include "platform/platform.hpp"
#include "preflight.hpp"
#include "score_db.hpp"

namespace pelta {
namespace {

constexpr std::string_view kBackupInfix = ".backup-";
constexpr std::string_view kIncomplete = ".incomplete-";
constexpr std::string_view kCompanions[] = {"-journal", "-wal", "-shm"};
constexpr bool kIgnoreCase = kNativePathStyle == PathStyle::Windows;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters are folded; every other byte must match exactly. Names that differ in the
// case of an accented letter therefore count as different, and such a file is not taken for a
// backup.
bool same_text(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A default backup's name after its prefix: the time and the number it was given.
struct Dated {
  std::string_view time;  // yyyymmddThhmmssZ
  unsigned long number;   // 1 for the name without "-N"
};

// Takes the name apart from the outside in. With the prefix "scores.backup-", the name
// "scores.backup-20261215T093000Z-2.db" leaves "20261215T093000Z-2.db", from which come the time
// and the number 2. The case is ignored in the prefix alone: "T", "Z" and ".db" must stand as
// written. The time returned is a view into name, so name must outlive the result.
std::optional<Dated> dated(std::string_view prefix, std::string_view name, bool ignore_case) {
  if (name.size() < prefix.size() || !same_text(name.substr(0, prefix.size()), prefix, ignore_case))
    return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // Sixteen characters of time and three of ".db" are the least a name can have; the fixed
  // positions read below rely on this check.
  if (rest.size() < 16 + 3 || !rest.ends_with(".db")) return std::nullopt;
  const std::string_view time = rest.substr(0, 16);
  // Only the form is checked, not the calendar: a month 13 would pass.
  if (!all_digits(time.substr(0, 8)) || time[8] != 'T' || !all_digits(time.substr(9, 6)) ||
      time[15] != 'Z')
    return std::nullopt;
  rest = rest.substr(16, rest.size() - 16 - 3);
  // Counting the bare name as 1 makes it older than the "-2" made in the same second.
  if (rest.empty()) return Dated{time, 1};
  // "-2" up to "-999999999": the numbers the program gives, never "-1" or "-02".
  const std::string_view number = rest.substr(1);
  // An "-" with nothing after it fails in all_digits, before number[0] is read. Nine digits at
  // most keep the value within a 32-bit unsigned long, so that std::stoul cannot throw.
  if (rest[0] != '-' || !all_digits(number) || number[0] == '0' || number.size() > 9)
    return std::nullopt;
  const unsigned long value = std::stoul(std::string(number));
  if (value < 2) return std::nullopt;
  return Dated{time, value};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The folder part of path, with its separator (empty for a name alone), and the name.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t at = path.find_last_of(platform::kSeparator == '/' ? "/" : "\\/");
  if (at == std::string::npos) return {"", path};
  return {path.substr(0, at + 1), path.substr(at + 1)};
}

// A bare file name has an empty folder part, which cannot be listed; "." is used for that alone,
// while the paths of files are still joined to the empty folder.
std::string listed_folder(const std::string& folder) { return folder.empty() ? "." : folder; }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool begins_as_database(std::string_view bytes) { return bytes.starts_with(kSqliteHeader); }

// True when the file at path begins as every SQLite database does.
bool is_sqlite_file(const std::string& path) {
  return begins_as_database(first_bytes_of(path, kSqliteHeader.size()));
}

// "1 older backup", "2 older backups".
std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

bool is_default_backup_name(std::string_view prefix, std::string_view backup, bool ignore_case) {
  return dated(prefix, backup, ignore_case).has_value();
}

// With keep 5 and seven dated databases, made among them, four places are left for others: made
// and the four newest others stay, and two go.
BackupChoice backups_to_remove(std::string_view prefix, std::span<const FileBeside> files,
                               std::string_view made, std::size_t keep, bool ignore_case) {
  struct Backup {
    Dated date;
    const std::string* name;
  };
  // Each entry points into files, for the name as well as for the time, so files must not change
  // while the choice is made.
  std::vector<Backup> backups;
  for (const FileBeside& file : files)
    if (file.sqlite_database)
      if (std::optional<Dated> date = dated(prefix, file.name, ignore_case))
        backups.push_back({*date, &file.name});
  // The times have a fixed width with the year first, so comparing them as text orders them by
  // time. The name decides last, for names that differ only in the case of the prefix, so that the
  // result does not depend on the order of the listing.
  std::ranges::sort(backups, [](const Backup& a, const Backup& b) {
    if (a.date.time != b.date.time) return a.date.time > b.date.time;
    if (a.date.number != b.date.number) return a.date.number > b.date.number;
    return *a.name > *b.name;
  });
  const auto is_made = [&](const Backup& backup) {
    return same_text(*backup.name, made, ignore_case);
  };
  // When made is not among the backups found, no place is set aside for it and all keep places go
  // to the others. The test for keep 0 below also prevents 0 - 1 from wrapping round.
  const bool made_there = std::ranges::any_of(backups, is_made);
  // The backup just made always stays, and takes one of the places.
  const std::size_t others = keep == 0 ? backups.size() : keep - (made_there ? 1 : 0);
  BackupChoice choice;
  std::size_t others_kept = 0;
  for (const Backup& backup : backups) {
    // The order of the two tests matters: made is accepted before others_kept is counted up, so it
    // does not use up a place meant for another backup.
    if (is_made(backup) || others_kept++ < others) {
      choice.kept.push_back(*backup.name);
    } else {
      choice.removed.push_back(*backup.name);
    }
  }
  return choice;
}

// "scores.db.incomplete-0a1b2c3d-wal" gives the backup "scores.db", the copy
// "scores.db.incomplete-0a1b2c3d" and is_copy false. The last ".incomplete-" is the one that
// counts, so a backup whose own name contains that text keeps it.
std::optional<LeftoverName> leftover_name(std::string_view name) {
  const std::size_t at = name.rfind(kIncomplete);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::size_t digits = at + kIncomplete.size();
  // The length is checked first, since substr would quietly give fewer than eight characters and
  // those could all be hex digits.
  if (name.size() < digits + 8 || !std::ranges::all_of(name.substr(digits, 8), is_hex_digit))
    return std::nullopt;
  const std::string_view suffix = name.substr(digits + 8);
  if (!suffix.empty() && std::ranges::find(kCompanions, suffix) == std::end(kCompanions))
    return std::nullopt;
  return LeftoverName{std::string(name.substr(0, at)), std::string(name.substr(0, digits + 8)),
                      suffix.empty()};
}

std::optional<std::string> remove_older_backups(const std::string& default_path,
                                                const std::string& made, std::size_t keep) {
  if (keep == 0) return std::nullopt;
  const auto [folder, name] = folder_and_name(default_path);
  // The last infix is taken because the database's own name may contain one: for "a.backup-b.db"
  // the prefix must be "a.backup-b.backup-".
  const std::size_t infix = name.rfind(kBackupInfix);
  if (infix == std::string::npos) return std::nullopt;
  const std::string prefix = name.substr(0, infix + kBackupInfix.size());
  std::expected<std::vector<platform::FolderEntry>, IoError> listed =
      platform::list_folder(listed_folder(folder));
  if (!listed)
    return "The older backups of the database were not looked for: its folder cannot be listed: " +
           listed.error().describe();
  std::vector<FileBeside> files;
  // The name is tested before the file is opened, so that only files named like a backup have
  // their first bytes read.
  for (const platform::FolderEntry& entry : *listed)
    if (entry.kind == platform::EntryKind::File &&
        is_default_backup_name(prefix, entry.name, kIgnoreCase))
      files.push_back({entry.name, is_sqlite_file(folder + entry.name)});
  const BackupChoice choice =
      backups_to_remove(prefix, files, folder_and_name(made).second, keep, kIgnoreCase);
  if (choice.removed.empty()) return std::nullopt;
  std::size_t removed = 0;
  std::string left;
  for (const std::string& old : choice.removed) {
    // Checked again while no other program can open it; one that another program has open (a
    // player looking into an old backup) stays.
    const std::expected<platform::UnusedRemoval, IoError> gone =
        platform::remove_if_unused(folder + old, kSqliteHeader.size(), begins_as_database);
    if (gone && *gone == platform::UnusedRemoval::Removed) {
      ++removed;
      continue;
    }
    left += "; " + old + " stays: ";
    if (!gone) {
      left += gone.error().describe();
    } else if (*gone == platform::UnusedRemoval::InUse) {
      left += "another program has it open";
    } else {
      left += "it is no SQLite database any more";
    }
  }
  // Reached even if no removal succeeded: the line then says "Removed 0 older backups" and gives
  // the reason for each one that stays.
  return "Removed " + counted(removed, "older backup", "older backups") +
         " of the database; kept the newest " + std::to_string(choice.kept.size()) + ": " +
         joined(choice.kept) + left;
}

// Gets the default path from a copy of the options whose backup name is cleared, and reads the
// prefix off it. The time passed in does not matter, since only the part up to ".backup-" is used.
std::optional<std::string> check_named_backup(const RunOptions& options,
                                              const std::string& db_path) {
  if (!options.backup_named || !options.backup) return std::nullopt;
  RunOptions dated = options;
  dated.backup = std::string();
  const std::optional<std::string> default_path =
      backup_path_for(dated, db_path, std::chrono::system_clock::now());
  if (!default_path) return std::nullopt;
  const auto [folder, name] = folder_and_name(*options.backup);
  const auto [dated_folder, dated_name] = folder_and_name(*default_path);
  const std::string prefix =
      dated_name.substr(0, dated_name.rfind(kBackupInfix) + kBackupInfix.size());
  // The folders go to platform::same_file and are not compared as text, because one folder can be
  // written in several ways.
  if (!is_default_backup_name(prefix, name, kIgnoreCase) ||
      !platform::same_file(listed_folder(folder), listed_folder(dated_folder)))
    return std::nullopt;
  return "the backup '" + *options.backup +
         "' is named as the dated backups of the database are, and a later run would remove it "
         "with them: give it another name";
}

std::optional<std::string> remove_stopped_backups(const std::string& path, BackupName naming) {
  const auto [folder, name] = folder_and_name(path);
  const std::size_t infix = name.rfind(kBackupInfix);
  const std::string prefix =
      infix == std::string::npos ? name : name.substr(0, infix + kBackupInfix.size());
  // For a default name, a copy left by a run on another day matches too, as only the prefix has to
  // agree; for an exact name, the whole name must.
  const auto ours = [&](const std::string& backup) {
    if (naming == BackupName::Exactly) return same_text(backup, name, kIgnoreCase);
    return is_default_backup_name(prefix, backup, kIgnoreCase);
  };
  std::expected<std::vector<platform::FolderEntry>, IoError> listed =
      platform::list_folder(listed_folder(folder));
  // The backup itself will fail there, with its own message.
  if (!listed) return std::nullopt;
  // Each copy, with the companions of it that are there; a companion whose copy is not there is
  // an orphan.
  std::map<std::string, std::vector<std::string>> copies;
  std::map<std::string, std::vector<std::string>> companions;
  for (const platform::FolderEntry& entry : *listed) {
    if (entry.kind != platform::EntryKind::File) continue;
    const std::optional<LeftoverName> left = leftover_name(entry.name);
    if (!left || !ours(left->backup)) continue;
    if (left->is_copy) {
      copies[left->copy];
    } else {
      companions[left->copy].push_back(entry.name);
    }
  }
  std::vector<std::string> removed;
  std::string failed;
  const auto note_failure = [&](const std::string& file, const IoError& error) {
    failed += "; " + folder + file + " stays: " + error.describe();
  };
  for (const auto& [copy, listed_companions] : copies) {
    std::vector<std::string> files_beside;
    // All three names are passed on, whether or not the listing showed them.
    for (std::string_view suffix : kCompanions)
      files_beside.push_back(folder + copy + std::string(suffix));
    const std::expected<bool, IoError> gone =
        platform::remove_if_not_held(folder + copy, files_beside);
    // A result of false is passed over without a message: the copy's writer is still at work, and
    // the copy stays.
    if (!gone) {
      note_failure(copy, gone.error());
    } else if (*gone) {
      removed.push_back(folder + copy);
      for (const std::string& companion : companions[copy]) removed.push_back(folder + companion);
    }
    // Done whatever became of the copy. Otherwise the loop below would take the journal of a copy
    // still being written for an orphan and delete it.
    companions.erase(copy);
  }
  for (const auto& [copy, orphans] : companions) {
    for (const std::string& orphan : orphans) {
      const std::expected<void, IoError> gone = platform::remove_file(folder + orphan);
      // An orphan that has disappeared since the listing counts neither as removed nor as a
      // failure.
      if (gone) {
        removed.push_back(folder + orphan);
      } else if (gone.error().kind() != IoError::Kind::NotFound) {
        note_failure(orphan, gone.error());
      }
    }
  }
  if (removed.empty() && failed.empty()) return std::nullopt;
  return "Removed " + counted(removed.size(), "file", "files") +
         " left by backups stopped part-way" + (removed.empty() ? "" : ": " + joined(removed)) +
         failed;
}

}  // namespace pelta
