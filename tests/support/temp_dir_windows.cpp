// The Windows side of the test folders. Under Wine, links are made and trees removed by the Unix
// ln and rm, which Wine starts like Windows programs: Wine 8 makes no links of its own, and it
// no longer lists a link whose target has gone, so such a link could not be removed from here.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "temp_dir.hpp"

namespace pelta::test {
namespace {

using WineToUnix = char* (*)(const wchar_t*);
using WineToDos = wchar_t* (*)(const char*);

template <typename F>
F wine_function(const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

bool under_wine() { return wine_function<WineToUnix>("wine_get_unix_file_name") != nullptr; }

std::wstring unix_path(const std::filesystem::path& path) {
  auto to_unix = wine_function<WineToUnix>("wine_get_unix_file_name");
  char* converted = to_unix ? to_unix(path.c_str()) : nullptr;
  if (!converted) return {};
  std::wstring wide(converted, converted + std::strlen(converted));  // test paths are ASCII
  HeapFree(GetProcessHeap(), 0, converted);
  return wide;
}

// Starts a Unix program with the given arguments, quoted as Wine splits a command line.
bool run_unix(const char* program, const std::vector<std::wstring>& arguments) {
  auto to_dos = wine_function<WineToDos>("wine_get_dos_file_name");
  wchar_t* dos = to_dos ? to_dos(program) : nullptr;
  if (!dos) return false;
  std::wstring command(program, program + std::strlen(program));
  for (const std::wstring& argument : arguments) command += L" \"" + argument + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(dos, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  HeapFree(GetProcessHeap(), 0, dos);
  if (!started) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return true;
}

bool system_sees(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Wine may report a Unix program as ended before it has done its work: look a while.
bool eventually(bool expected, const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (system_sees(path) == expected) return true;
    Sleep(25);
  }
  return false;
}

// Removes a tree without going through its links.
void remove_tree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!RemoveDirectoryW(path.c_str())) DeleteFileW(path.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    std::vector<std::wstring> children;
    do {
      const std::wstring_view name = data.cFileName;
      if (name != L"." && name != L"..") children.push_back(path + L"\\" + data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (const std::wstring& child : children) remove_tree(child);
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  // No mkdtemp here: random names until a new folder can be made.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "pelta-test-%08x", static_cast<unsigned>(random()));
    std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  if (under_wine() && run_unix("/bin/rm", {L"-rf", unix_path(path_)}) && eventually(false, path_))
    return;
  remove_tree(path_.wstring());
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  const DWORD flags = (std::filesystem::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Wine reports success without making anything, so the link itself is looked for.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && system_sees(link)) return true;
  if (!under_wine()) return false;
  const std::wstring unix_target = unix_path(target);
  const std::wstring unix_link = unix_path(link);
  if (unix_target.empty() || unix_link.empty()) return false;
  return run_unix("/bin/ln", {L"-s", unix_target, unix_link}) && eventually(true, link);
}

void set_modification_time(const std::filesystem::path& path, std::int64_t seconds,
                           long nanoseconds, bool follow) {
  constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;
  const std::int64_t units = seconds * 10000000 + nanoseconds / 100 + kUnixEpochInFileTime;
  if (units < 0) throw std::runtime_error("no file time before 1601");
  FILETIME time{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  const bool ok = SetFileTime(handle, nullptr, nullptr, &time);
  CloseHandle(handle);
  if (!ok) throw std::runtime_error("cannot set the modification time of " + path.string());
}

}  // namespace pelta::test
