#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

namespace {

// Others may go on reading, writing, renaming and deleting a file that the import has open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 1970-01-01T00:00:00 UTC in the 100-nanosecond units counted from 1601-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_os(static_cast<int>(GetLastError())));
}

// Nothing is at the path: it, or a folder on its way, is missing.
bool is_absence(const IoError& error) {
  return error.kind() == IoError::Kind::NotFound || error.kind() == IoError::Kind::NotADirectory;
}

// What query answers of what a verbatim path names, a link followed to what it names: opened
// with no access rights (FILE_FLAG_BACKUP_SEMANTICS admits folders), asked and closed again.
template <typename Query>
auto query_followed(const std::wstring& path, Query query) -> decltype(query(HANDLE{})) {
  HANDLE handle = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  auto answer = query(handle);
  CloseHandle(handle);
  return answer;
}

// The information of what a verbatim path names, a link followed to what it names.
std::expected<BY_HANDLE_FILE_INFORMATION, IoError> information_of(const std::wstring& path) {
  return query_followed(path,
                        [](HANDLE handle) -> std::expected<BY_HANDLE_FILE_INFORMATION, IoError> {
                          BY_HANDLE_FILE_INFORMATION info;
                          if (!GetFileInformationByHandle(handle, &info)) return last_error();
                          return info;
                        });
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// True when info is the file that standard output writes to (a redirection to a file).
bool is_standard_output(const BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK)
    return false;
  BY_HANDLE_FILE_INFORMATION own;
  return GetFileInformationByHandle(out, &own) != 0 && same_identity(info, own);
}

// Names are compared as the file systems compare them: without regard to case.
bool equal_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The deepest part of a verbatim path that exists, as its identity, and the names after it that
// do not exist (yet); nothing when even that part cannot be examined.
struct Anchor {
  BY_HANDLE_FILE_INFORMATION folder;
  std::wstring names;
};

std::optional<Anchor> existing_anchor(std::wstring path) {
  const std::size_t root = windows::verbatim_root_length(path);
  while (path.size() > root && path.back() == L'\\') path.pop_back();
  std::wstring names;
  for (;;) {
    std::expected<BY_HANDLE_FILE_INFORMATION, IoError> info = information_of(path);
    if (info) return Anchor{*info, std::move(names)};
    if (!is_absence(info.error()) || path.size() <= root) return std::nullopt;
    const std::size_t separator = path.find_last_of(L'\\');
    const std::wstring name = path.substr(separator + 1);
    names = names.empty() ? name : name + L'\\' + names;
    // Above a name right below the root is the root itself, with its backslash.
    path.resize(std::max(separator, root));
  }
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

File::~File() {
  if (handle_) CloseHandle(handle_);
}

std::expected<std::size_t, IoError> File::read(std::span<char> buffer) {
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handle_, buffer.data(), wanted, &got, nullptr)) {
    // The writing end of a pipe has gone: that is the end of what it sent.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return last_error();
  }
  return static_cast<std::size_t>(got);
}

std::expected<File, IoError> open_for_reading(const std::string& path, FileLook* look) {
  // Without FILE_FLAG_BACKUP_SEMANTICS the system refuses a folder with access denied, so only
  // a file can be opened here.
  HANDLE handle = CreateFileW(windows::to_wide_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  File file;
  file.handle_ = handle;
  if (look != nullptr) {
    std::expected<FileLook, IoError> looked = look_at(file);
    if (!looked) return std::unexpected(std::move(looked.error()));
    *look = *looked;
  }
  return file;
}

std::expected<FileLook, IoError> look_at(File& file) {
  // The basic and the standard information, and the file's id, which (unlike
  // GetFileInformationByHandle and the FileIdInfo class) need nothing of the volume: under Wine
  // the volume's serial number is a round trip to the mount manager, which costs more than
  // reading a small file. Both looks at a file are taken on the one handle, on the one volume.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(file.handle_, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file.handle_, FileStandardInfo, &standard, sizeof standard))
    return last_error();
  FileLook look;
  // A pipe or a device shows no size: only then is the type asked for, since under Wine
  // GetFileType reads the file's first bytes.
  look.regular = !standard.Directory &&
                 (standard.EndOfFile.QuadPart != 0 || GetFileType(file.handle_) == FILE_TYPE_DISK);
  look.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  look.modified =
      windows::file_time_from_windows(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart));
  look.changed =
      windows::file_time_from_windows(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  if (look.regular) {
    std::optional<std::uint64_t> id = windows::file_index_of(file.handle_);
    if (!id) return last_error();
    look.identity = {0, *id, 0};
  }
  return look;
}

std::expected<void, IoError> read_again_from_start(File& file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  if (!SetFilePointerEx(file.handle_, start, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

FileTime clock_time() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return windows::file_time_from_windows((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                         now.dwLowDateTime);
}

std::optional<std::uint64_t> size_hint(File& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.handle_, &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

namespace windows {

FileTime file_time_from_windows(std::uint64_t units) {
  constexpr std::uint64_t kEpoch = kUnixEpochInFileTime;
  constexpr std::uint64_t kUnits = kFileTimeUnitsPerSecond;
  if (units >= kEpoch) {
    const std::uint64_t since = units - kEpoch;
    return FileTime{static_cast<std::int64_t>(since / kUnits),
                    static_cast<std::uint32_t>(since % kUnits * 100)};
  }
  // Before 1970 the seconds are rounded down, so that the fraction still counts forward.
  const std::uint64_t before = kEpoch - units;
  std::int64_t seconds = -static_cast<std::int64_t>(before / kUnits);
  std::uint64_t rest = before % kUnits;
  if (rest != 0) {
    seconds -= 1;
    rest = kUnits - rest;
  }
  return FileTime{seconds, static_cast<std::uint32_t>(rest * 100)};
}

std::expected<BY_HANDLE_FILE_INFORMATION, IoError> followed_information(const std::string& path) {
  return information_of(to_wide_path(path));
}

std::optional<std::uint64_t> file_index_of(HANDLE handle) {
  // FILE_INTERNAL_INFORMATION: the file's 64-bit index on its volume.
  constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
  LARGE_INTEGER index;
  IO_STATUS_BLOCK status;
  const NTSTATUS asked =
      NtQueryInformationFile(handle, &status, &index, sizeof index, kFileInternalInformation);
  if (asked < 0) {
    SetLastError(RtlNtStatusToDosError(asked));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(index.QuadPart);
}

std::expected<FileTime, IoError> modification_time_of(HANDLE handle) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return last_error();
  return file_time_from_windows(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart));
}

}  // namespace windows

std::expected<bool, IoError> is_folder(const std::string& path) {
  std::expected<BY_HANDLE_FILE_INFORMATION, IoError> info = windows::followed_information(path);
  if (info) return (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_absence(info.error())) return false;
  return std::unexpected(std::move(info.error()));
}

std::expected<bool, IoError> path_exists(const std::string& path) {
  if (GetFileAttributesW(windows::to_wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  IoError error = IoError::from_os(static_cast<int>(GetLastError()));
  if (is_absence(error)) return false;
  return std::unexpected(std::move(error));
}

std::expected<void, IoError> create_new_file(const std::string& path) {
  HANDLE handle = CreateFileW(windows::to_wide_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  CloseHandle(handle);
  return {};
}

std::expected<void, IoError> remove_file(const std::string& path) {
  if (!DeleteFileW(windows::to_wide_path(path).c_str())) return last_error();
  return {};
}

namespace {

// Closes a handle on every way out.
struct OwnedHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~OwnedHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Opens the file at a verbatim path for reading and deleting, sharing nothing: the open fails
// with a sharing violation while any other handle of it is open, and no other handle can be
// opened while this one is. A link is opened as itself, not followed.
HANDLE open_unshared(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// True when an open handle names a regular file: no folder, no link, no device.
bool is_plain_file(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Marks the file of an open handle for deletion: it goes when the handle closes.
std::expected<void, IoError> delete_on_close(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
    return last_error();
  return {};
}

}  // namespace

std::expected<UnusedRemoval, IoError> remove_if_unused(
    const std::string& path, std::size_t limit,
    const std::function<bool(std::string_view bytes)>& removable) {
  OwnedHandle file;
  file.handle = open_unshared(windows::to_wide_path(path));
  if (file.handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return UnusedRemoval::InUse;
    return last_error();
  }
  if (!is_plain_file(file.handle)) return UnusedRemoval::Kept;
  std::string bytes(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(limit - have, 1u << 30));
    if (!ReadFile(file.handle, bytes.data() + have, wanted, &got, nullptr)) return last_error();
    if (got == 0) break;
    have += got;
  }
  bytes.resize(have);
  if (!removable(bytes)) return UnusedRemoval::Kept;
  if (std::expected<void, IoError> marked = delete_on_close(file.handle); !marked)
    return std::unexpected(std::move(marked.error()));
  return UnusedRemoval::Removed;
}

HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_) CloseHandle(handle_);
}

std::expected<HeldFile, IoError> create_held_file(const std::string& path) {
  // Others may read, write, rename and delete it (SQLite opens it to write the copy, the writer
  // renames it when it is done), but a remover's open that shares nothing fails while this
  // handle is open.
  HANDLE handle = CreateFileW(windows::to_wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  HeldFile held;
  held.handle_ = handle;
  return held;
}

std::expected<bool, IoError> remove_if_not_held(const std::string& path,
                                                std::span<const std::string> companions) {
  OwnedHandle file;
  file.handle = open_unshared(windows::to_wide_path(path));
  if (file.handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return false;
    if (code == ERROR_FILE_NOT_FOUND) return true;
    return last_error();
  }
  if (!is_plain_file(file.handle)) return false;
  // The companions first: a removal stopped part-way leaves the file, which the next run finds.
  for (const std::string& companion : companions)
    if (!DeleteFileW(windows::to_wide_path(companion).c_str()) &&
        GetLastError() != ERROR_FILE_NOT_FOUND)
      return last_error();
  if (std::expected<void, IoError> marked = delete_on_close(file.handle); !marked)
    return std::unexpected(std::move(marked.error()));
  return true;
}

std::expected<void, IoError> rename_without_replacing(const std::string& from,
                                                      const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error; write-through returns only
  // once the new name is on the disk.
  if (!MoveFileExW(windows::to_wide_path(from).c_str(), windows::to_wide_path(to).c_str(),
                   MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view bytes) {
  // A short name of our own beside the target (a name that is as long as the folder takes is no
  // reason for the temporary one to be too long); eight hex digits of the process id and a
  // counter keep it unique enough for one program writing one report.
  static unsigned counter = 0;
  const std::size_t separator = path.find_last_of("\\/");
  char digits[9];
  const unsigned value = (GetCurrentProcessId() << 8) ^ ++counter;
  for (int i = 0; i < 8; ++i) digits[i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xf];
  digits[8] = '\0';
  const std::string temporary =
      (separator == std::string::npos ? std::string() : path.substr(0, separator + 1)) +
      ".pelta2velune-" + digits;
  static_assert(std::string_view(".pelta2velune-12345678").size() <= kTemporaryNameSize);
  const std::wstring wide_temporary = windows::to_wide_path(temporary);
  HANDLE handle = CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(
        ReplaceError{IoError::from_os(static_cast<int>(GetLastError())), {}, {}});
  // The temporary file goes again on every way out that fails; if even that fails, the error
  // says it was left.
  auto abandon = [&](DWORD code) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    ReplaceError failure{IoError::from_os(static_cast<int>(code)), {}, {}};
    if (!DeleteFileW(wide_temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      failure.left_behind = temporary;
      failure.removal_error = IoError::from_os(static_cast<int>(GetLastError()));
    }
    return std::unexpected(std::move(failure));
  };
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), wanted, &written, nullptr)) return abandon(GetLastError());
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(handle)) return abandon(GetLastError());
  CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
  if (!MoveFileExW(wide_temporary.c_str(), windows::to_wide_path(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return abandon(GetLastError());
  return {};
}

std::expected<WriteTarget, IoError> write_target(const std::string& path) {
  const std::wstring wide = windows::to_wide_path(path);
  WIN32_FIND_DATAW entry;
  HANDLE find =
      FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    IoError error = IoError::from_os(static_cast<int>(GetLastError()));
    if (is_absence(error)) return WriteTarget{path};
    return std::unexpected(std::move(error));
  }
  FindClose(find);
  const bool reparse_point = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool link = windows::is_link(entry.dwFileAttributes, reparse_point ? entry.dwReserved0 : 0);
  // The file at the end, as the system names it after following every link on the way. Wine
  // lists a link to a file as the file itself, so every existing path is followed: where that
  // leads to another name, the path was a link. A link to nothing cannot be followed.
  HANDLE handle = CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    IoError error = IoError::from_os(static_cast<int>(GetLastError()));
    if (!link && is_absence(error)) return WriteTarget{path};
    return std::unexpected(std::move(error));
  }
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      return std::unexpected(IoError::from_os(static_cast<int>(code)));
    }
    if (length < final_path.size()) {
      final_path.resize(length);
      break;
    }
    final_path.resize(length);
  }
  // The file standard output was redirected to is written through it, in order with what the
  // run prints there, never replaced under it.
  BY_HANDLE_FILE_INFORMATION info;
  const bool got_info = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (got_info && is_standard_output(info))
    return WriteTarget{path, WriteTarget::Kind::StandardOutput};
  const std::string target = full_path(windows::to_wtf8(final_path));
  if (equal_names(windows::to_utf16(target), windows::to_utf16(full_path(path))))
    return WriteTarget{path};
  return WriteTarget{target};
}

std::expected<void, IoError> write_into(const WriteTarget& target, std::string_view bytes) {
  HANDLE handle = CreateFileW(windows::to_wide_path(target.path).c_str(), GENERIC_WRITE, kShareAll,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), wanted, &written, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      return std::unexpected(IoError::from_os(static_cast<int>(code)));
    }
    bytes.remove_prefix(written);
  }
  CloseHandle(handle);
  return {};
}

std::expected<void, IoError> check_may_write(const std::string& path) {
  HANDLE handle = CreateFileW(windows::to_wide_path(path).c_str(), GENERIC_WRITE, kShareAll,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  CloseHandle(handle);
  return {};
}

std::expected<void, IoError> check_may_create_in(const std::string&) { return {}; }

std::expected<bool, IoError> may_replace(const std::string&) { return true; }

std::expected<void, IoError> check_descriptor(int) {
  return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
}

std::expected<FileKind, IoError> kind_of(const std::string& path) {
  std::expected<BY_HANDLE_FILE_INFORMATION, IoError> info = windows::followed_information(path);
  if (!info) {
    if (is_absence(info.error())) return FileKind::Nothing;
    return std::unexpected(std::move(info.error()));
  }
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Folder;
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Device;
  return FileKind::File;
}

std::optional<std::size_t> max_name_size(const std::string& folder) {
  // Asked of the folder's own handle, for the longest name alone: GetVolumeInformationW reads the
  // volume's label and serial too, which Wine looks for on the device and, where it may not read
  // it, complains of on standard error.
  OwnedHandle opened{CreateFileW(windows::to_wide_path(folder).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (opened.handle == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD longest = 0;
  if (!GetVolumeInformationByHandleW(opened.handle, nullptr, 0, nullptr, &longest, nullptr, nullptr,
                                     0) ||
      longest == 0)
    return std::nullopt;
  return static_cast<std::size_t>(longest);
}

// A verbatim path (\\?\ and the rest) may hold 32,767 UTF-16 units.
std::size_t max_path_size() { return 32767 - 4; }

std::size_t name_size(std::string_view name) { return windows::to_utf16(name).size(); }

std::optional<std::string> home_folder() {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(L"USERPROFILE", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return windows::to_wtf8(value);
    }
    value.resize(length);
  }
}

bool name_starts_with(std::string_view name, std::string_view prefix) {
  const std::wstring wide_name = windows::to_utf16(name);
  const std::wstring wide_prefix = windows::to_utf16(prefix);
  return wide_name.size() >= wide_prefix.size() &&
         equal_names(std::wstring_view(wide_name).substr(0, wide_prefix.size()), wide_prefix);
}

std::string full_path(const std::string& path) {
  const std::wstring verbatim = windows::to_wide_path(path);
  if (verbatim.empty()) return path;
  // Each name that exists is looked up in its folder and written as the folder holds it: a short
  // name becomes the long one. Past the first name that is not there the text stays as written;
  // so does a name with a wildcard, which a lookup would take as a pattern.
  const std::size_t root = windows::verbatim_root_length(verbatim);
  std::wstring full = verbatim.substr(0, root);
  bool looking = true;
  for (std::size_t start = root; start < verbatim.size();) {
    std::size_t end = verbatim.find(L'\\', start);
    if (end == std::wstring::npos) end = verbatim.size();
    std::wstring name = verbatim.substr(start, end - start);
    if (looking && name.find_first_of(L"*?<>\"") == std::wstring::npos) {
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileExW((full + name).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
      looking = find != INVALID_HANDLE_VALUE;
      if (looking) {
        FindClose(find);
        name = found.cFileName;
      }
    } else {
      looking = false;
    }
    full += name;
    if (end < verbatim.size()) full += L'\\';
    start = end + 1;
  }
  // Shown as the player writes paths: without the prefix, where a drive or a share follows it.
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    full.erase(2, 6);
  } else if (full.size() >= 6 && full[5] == L':') {
    full.erase(0, 4);
  }
  return windows::to_wtf8(full);
}

bool same_file(const std::string& a, const std::string& b) {
  const std::wstring first_path = windows::to_wide_path(a);
  const std::wstring second_path = windows::to_wide_path(b);
  std::expected<BY_HANDLE_FILE_INFORMATION, IoError> first = information_of(first_path);
  std::expected<BY_HANDLE_FILE_INFORMATION, IoError> second = information_of(second_path);
  if (first && second) return same_identity(*first, *second);
  if (first || second) return false;
  // Neither exists: the same folder, whatever spelling led to it (a short name, a link, a device
  // path), with the same names below it.
  const std::optional<Anchor> first_anchor = existing_anchor(first_path);
  const std::optional<Anchor> second_anchor = existing_anchor(second_path);
  if (first_anchor && second_anchor)
    return same_identity(first_anchor->folder, second_anchor->folder) &&
           equal_names(first_anchor->names, second_anchor->names);
  return equal_names(windows::to_utf16(full_path(a)), windows::to_utf16(full_path(b)));
}

std::expected<FileTime, IoError> modification_time(const std::string& path) {
  return query_followed(windows::to_wide_path(path), windows::modification_time_of);
}

}  // namespace pelta::platform
