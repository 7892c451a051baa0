// The floor of the Windows build's import: a minimal Windows program that walks a folder
// (FindFirstFileW), and opens (CreateFileW), reads (ReadFile) and hashes (CNG SHA-1) every file
// below it, one after another. Timed against the import under Wine by bench/slow_disk.sh.
//
//   windows_reader FOLDER      prints the number of files read and the bytes hashed
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t failed = 0;
};

BCRYPT_ALG_HANDLE provider = nullptr;

void hash_file(const std::wstring& path, std::vector<char>& buffer, Totals& totals) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ++totals.failed;
    return;
  }
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && static_cast<std::uint64_t>(size.QuadPart) + 1 > buffer.size())
    buffer.resize(static_cast<std::size_t>(size.QuadPart) + 1);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.size()) buffer.resize(buffer.size() * 2);
    DWORD got = 0;
    if (!ReadFile(file, buffer.data() + length, static_cast<DWORD>(buffer.size() - length), &got,
                  nullptr) ||
        got == 0)
      break;
    length += got;
  }
  CloseHandle(file);
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[20];
  BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer.data()), static_cast<ULONG>(length), 0);
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  ++totals.files;
  totals.bytes += length;
}

void walk(const std::wstring& folder, std::vector<char>& buffer, Totals& totals) {
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      walk(path, buffer, totals);
    } else {
      hash_file(path, buffer, totals);
    }
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: windows_reader FOLDER\n");
    return 2;
  }
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
    return 1;
  std::vector<char> buffer(1 << 16);
  Totals totals;
  walk(argv[1], buffer, totals);
  std::printf("%llu files, %llu bytes hashed, %llu not opened\n",
              static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.bytes),
              static_cast<unsigned long long>(totals.failed));
  return 0;
}
