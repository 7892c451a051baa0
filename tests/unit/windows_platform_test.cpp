// What only the Windows platform layer does: UTF-16 at the boundary, the system's message texts,
// sharing modes, file times counted from 1601, reparse points, both separators, the console as
// UTF-16, and the choice between the dialogs and the console choosers.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>
// windows.h defines near and far as nothing, which would erase a field of the score row.
#undef near
#undef far

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "chart_identity.hpp"
#include "diagnostics.hpp"
#include "discovery.hpp"
#include "platform/platform.hpp"
#include "platform/reading.hpp"
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"
#include "run_end.hpp"
#include "score_db.hpp"
#include "temp_dir.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

namespace win = platform::windows;
using test::TempDir;

// On well-formed text to_wtf8 and to_utf8 must agree. For the pair, U+1F3B5 less 0x10000 is
// 0xF3B5; its upper ten bits, 0x3C, give 0xD83C and its lower ten, 0x3B5, give 0xDFB5, while UTF-8
// holds the same character in four bytes.
TEST(WindowsTextTest, ConvertsBetweenUtf8AndUtf16BothWays) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"C:\\Games\\score", L"C:\\Games\\score"},
      {"\xc3\xa9t\xc3\xa9", L"\u00e9t\u00e9"},
      {"\xe2\x95\xa2\xe2\x96\x8c\xe2\x96\x91\xe2\x95\x9f", L"\u2562\u258c\u2591\u255f"},
      {"\xf0\x9f\x8e\xb5", L"\xd83c\xdfb5"},  // U+1F3B5, a surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(win::to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(win::to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(win::to_wtf8(c.utf16), c.utf8);
  }
}

// A lone surrogate is written in the three-byte pattern of UTF-8, so 0xD800 becomes ED A0 80.
// UTF-8 forbids that range, hence to_utf8 returns nothing and is_valid_utf8 says no, while
// to_utf16 must accept the bytes so that the file's name can be formed again.
TEST(WindowsTextTest, AnUnpairedSurrogateBecomesWtf8ThatIsNotUtf8) {
  struct Case {
    std::wstring utf16;
    std::string wtf8;
  };
  const Case cases[] = {
      {L"x\xd800y", "x\xed\xa0\x80y"},
      {L"end\xdbff", "end\xed\xaf\xbf"},
      {L"\xdc00", "\xed\xb0\x80"},
      {L"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80"},  // low before high pairs nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wtf8);
    EXPECT_EQ(win::to_wtf8(c.utf16), c.wtf8);
    EXPECT_EQ(win::to_utf8(c.utf16), std::nullopt);
    EXPECT_FALSE(is_valid_utf8(c.wtf8));
    EXPECT_EQ(win::to_utf16(c.wtf8), c.utf16);  // and back to the same name
  }
}

// Every path reaches the system verbatim, whatever its length: then no name is rewritten.
TEST(WindowsTextTest, VerbatimPathsKeepEveryNameAsWritten) {
  // Three of these in one path go past the 260 characters of MAX_PATH, to show that length does
  // not change the result.
  const std::wstring long_name(100, L'n');
  struct Case {
    std::wstring path;
    std::wstring verbatim;
  };
  const Case cases[] = {
      {L"C:/short/path", L"\\\\?\\C:\\short\\path"},
      {L"C:\\a\\dot.\\n.pts", L"\\\\?\\C:\\a\\dot.\\n.pts"},
      {L"C:\\a\\sp \\f ", L"\\\\?\\C:\\a\\sp \\f "},
      {L"C:\\a\\...\\b..", L"\\\\?\\C:\\a\\...\\b.."},
      {L"C:\\a\\nul", L"\\\\?\\C:\\a\\nul"},
      {L"c:\\con\\COM1.pts\\lpt1.x\\aux", L"\\\\?\\c:\\con\\COM1.pts\\lpt1.x\\aux"},
      {L"C:\\a\\.\\b\\..\\c\\.", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\..\\x", L"\\\\?\\C:\\x"},
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"C:/", L"\\\\?\\C:\\"},
      {L"C:\\a\\", L"\\\\?\\C:\\a"},
      {L"C:\\a\\\\\\b//c/", L"\\\\?\\C:\\a\\b\\c"},
      {L"\\\\server\\share\\x\\..\\y.", L"\\\\?\\UNC\\server\\share\\y."},
      {L"//server/share", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\\\.\\C:\\a.\\b", L"\\\\?\\C:\\a.\\b"},
      {L"//./pipe/name", L"\\\\?\\pipe\\name"},
      {L"\\\\?\\C:\\a\\\\b.\\", L"\\\\?\\C:\\a\\b.\\"},
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\??\\C:\\x.", L"\\??\\C:\\x."},
      {L"C:/a/" + long_name + L"/" + long_name + L"/" + long_name,
       L"\\\\?\\C:\\a\\" + long_name + L"\\" + long_name + L"\\" + long_name},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win::to_wtf8(c.path));
    EXPECT_EQ(win::verbatim_path(c.path), c.verbatim);
    // The same result is required when the path starts out as WTF-8, the form in which the
    // platform functions receive it.
    EXPECT_EQ(win::to_wide_path(win::to_wtf8(c.path)), c.verbatim);
  }
}

TEST(WindowsTextTest, TheRootOfAVerbatimPathIsItsDriveShareOrDevice) {
  struct Case {
    std::wstring path;
    std::size_t root;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\a\\b", 7},
      {L"\\\\?\\C:\\", 7},
      {L"\\\\?\\C:", 6},
      {L"\\\\?\\UNC\\server\\share\\x", 21},
      {L"\\\\?\\UNC\\server\\share", 20},
      {L"\\\\?\\UNC\\server", 14},
      {L"\\\\?\\pipe\\name", 9},
      {L"\\\\?\\", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win::to_wtf8(c.path));
    EXPECT_EQ(win::verbatim_root_length(c.path), c.root);
  }
}

// A relative path starts from the current folder (of its drive), also when that makes it longer
// than the classic limit; a path from the root of the drive starts at the current drive's root.
TEST(WindowsTextTest, RelativePathsStartFromTheCurrentFolder) {
  TempDir dir;
  // These two names and the 80-letter one below add 200 characters to the temporary folder's own
  // path.
  const std::string deep = dir.mkdir(std::string(60, 'a') + "/" + std::string(60, 'b'));
  // Kept because the current folder belongs to the whole process and has to be put back for the
  // tests that follow.
  const std::wstring previous = win::full_path_name(L".");
  ASSERT_TRUE(SetCurrentDirectoryW(win::to_utf16(deep).c_str()));
  const std::wstring here = win::verbatim_path(win::to_utf16(deep));
  const std::wstring drive = here.substr(4, 2);
  const std::wstring name(80, L'c');
  struct Case {
    std::wstring path;
    std::wstring verbatim;
  };
  const Case cases[] = {
      {L"songs/" + name + L"/chart.ptc", here + L"\\songs\\" + name + L"\\chart.ptc"},
      {L"dot.\\nul", here + L"\\dot.\\nul"},
      {L".", here},
      {L"..\\x ", here.substr(0, here.find_last_of(L'\\')) + L"\\x "},
      {drive + L"x.", here + L"\\x."},
      {L"\\top\\f", L"\\\\?\\" + drive + L"\\top\\f"},
  };
  std::vector<std::wstring> made;
  // The results are collected first, because they depend on the current folder at the moment of
  // the call, and are compared only after that folder has been put back.
  for (const Case& c : cases) made.push_back(win::verbatim_path(c.path));
  // Windows does not remove a folder that is some process's current folder, so this must come
  // before dir is destroyed.
  ASSERT_TRUE(SetCurrentDirectoryW(previous.c_str()));
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(win::to_wtf8(cases[i].path));
    EXPECT_EQ(made[i], cases[i].verbatim);
  }
}

// With a text present, format_error plays no part; without one, the fallback names both codes, the
// first as a signed number. Only the end is trimmed, including the ideographic space U+3000, while
// leading and inner white space stays. A text with half a surrogate pair cannot become UTF-8 and
// gets a fallback of its own.
TEST(WindowsOsErrorTest, TrimsTrailingWhiteSpaceOrGivesTheFallbackTexts) {
  struct Case {
    int code;
    std::optional<std::wstring> formatted;
    unsigned long format_error;
    std::string text;
  };
  const Case cases[] = {
      {5, L"Access is denied.\r\n", 0, "Access is denied."},
      {2, L"  The system \t cannot find it.\u3000 \t\r\n", 0, "  The system \t cannot find it."},
      {7, std::nullopt, 317, "OS Error 7 (FormatMessageW() returned error 317)"},
      {-1073741772, std::nullopt, 15100,
       "OS Error -1073741772 (FormatMessageW() returned error 15100)"},
      {5, L"half a pair \xd800\r\n", 0, "OS Error 5 (FormatMessageW() returned invalid UTF-16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(win::os_error_text(c.code, c.formatted, c.format_error), c.text);
  }
}

// What FormatMessageW itself says for code, trailing white space removed; nothing when it fails.
std::optional<std::string> system_text(DWORD code, HMODULE module, DWORD* error) {
  wchar_t buffer[2048];
  // Without FORMAT_MESSAGE_IGNORE_INSERTS a text that holds %1 would make the call look for
  // arguments that are not passed here.
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Given a module, the call searches that module's message table first and the system's after it.
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD length = FormatMessageW(flags, module, code, 0, buffer, 2048, nullptr);
  *error = GetLastError();
  if (length == 0) return std::nullopt;
  // The length does not count the closing null, so length - 1 is the last real character; the test
  // for 0 keeps a text of nothing but white space from running below the buffer.
  while (length > 0 &&
         (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
    --length;
  return win::to_utf8(std::wstring_view(buffer, length));
}

TEST(WindowsOsErrorTest, TakesTheSystemsMessageTextForACode) {
  for (int code : {2, 3, 5, 32, 87}) {
    SCOPED_TRACE(code);
    DWORD error = 0;
    // The expected text is asked of the system and not written out, because it depends on the
    // language Windows runs in.
    std::optional<std::string> expected = system_text(code, nullptr, &error);
    ASSERT_TRUE(expected.has_value()) << "the system has no text for " << code;
    EXPECT_EQ(platform::os_error_message(code), *expected);
    EXPECT_EQ(IoError::from_os(code).describe(),
              *expected + " (os error " + std::to_string(code) + ")");
  }
  // 0x2000ABCD is a customer code that no message table holds.
  EXPECT_EQ(platform::os_error_message(0x2000ABCD),
            "OS Error 536914893 (FormatMessageW() returned error 317)");
}

// Clearing 0x10000000 from 0xD0000034 leaves 0xC0000034, the value looked up in ntdll. As a signed
// 32-bit number that is -1073741772, which is how the fallback prints it.
TEST(WindowsOsErrorTest, ACodeWithTheNtBitIsLookedUpInNtdllWithoutIt) {
  // 0xD0000034: STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034) with the facility bit 0x10000000.
  const int code = static_cast<int>(0xD0000034u);
  DWORD error = 0;
  std::optional<std::string> expected =
      system_text(0xC0000034u, GetModuleHandleW(L"ntdll.dll"), &error);
  if (expected) {
    EXPECT_EQ(platform::os_error_message(code), *expected);
  } else {
    // Wine's ntdll has no message table; the fallback names the code that was looked up.
    EXPECT_EQ(
        platform::os_error_message(code),
        "OS Error -1073741772 (FormatMessageW() returned error " + std::to_string(error) + ")");
  }
}

// Different codes may share a kind: 2 and 3, a missing file and a missing folder on the way, are
// both NotFound. Code 32, a sharing violation, and a code the system does not know both end up as
// Other.
TEST(WindowsOsErrorTest, KindsOfCommonCodes) {
  using K = IoError::Kind;
  const std::pair<int, K> cases[] = {
      {2, K::NotFound},       {3, K::NotFound},        {5, K::PermissionDenied},
      {80, K::AlreadyExists}, {183, K::AlreadyExists}, {267, K::NotADirectory},
      {109, K::BrokenPipe},   {232, K::BrokenPipe},    {87, K::InvalidInput},
      {8, K::OutOfMemory},    {38, K::UnexpectedEof},  {1113, K::InvalidData},
      {32, K::Other},         {0x2000ABCD, K::Other},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(platform::kind_of_os_error(code), kind);
  }
}

// Windows checks sharing both ways: a later open succeeds only if the first handle allows its
// access and it allows the first handle's. Each call below would fail if open_for_reading left out
// one of the sharing flags.
TEST(WindowsFileTest, OthersMayReadWriteRenameAndDeleteAFileWhileItIsOpen) {
  TempDir dir;
  const std::string path = dir.write("chart.ptc", "abc");
  auto file = platform::open_for_reading(path);
  ASSERT_TRUE(file.has_value());
  const std::wstring wide = win::to_utf16(path);
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(writer);
  const std::wstring renamed = wide + L".old";
  // Renaming and deleting need FILE_SHARE_DELETE on the handle that is already open.
  ASSERT_TRUE(MoveFileExW(wide.c_str(), renamed.c_str(), 0)) << GetLastError();
  ASSERT_TRUE(DeleteFileW(renamed.c_str())) << GetLastError();
  char buffer[8];
  // The handle belongs to the file and not to its name, so the content can still be read after the
  // rename and the delete, until the handle is closed.
  auto got = file->read(buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buffer, *got), "abc");
}

// Windows tells a missing file (2) from a missing folder on the way to it (3). Both become
// NotFound, so only os_code() keeps them apart.
TEST(WindowsFileTest, OpenFailuresCarryTheWindowsCodes) {
  TempDir dir;
  dir.mkdir("folder.ptc");
  struct Case {
    std::string path;
    int code;
    IoError::Kind kind;
  };
  const Case cases[] = {
      {dir.str() + "\\missing.ptc", 2, IoError::Kind::NotFound},
      {dir.str() + "\\no folder\\chart.ptc", 3, IoError::Kind::NotFound},
      // A folder is refused by the system itself: no backup semantics were asked for.
      {dir.str() + "\\folder.ptc", 5, IoError::Kind::PermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = platform::open_for_reading(c.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().os_code(), c.code);
    EXPECT_EQ(file.error().kind(), c.kind);
  }
}

TEST(WindowsFileTest, BothSeparatorsNameTheSameFile) {
  TempDir dir;
  dir.write("a/b/c.pts", "x");
  // A time that no newly made file would have, so reading it back shows that each spelling reached
  // this very file.
  test::set_modification_time(dir.path() / "a/b/c.pts", 1234, 0);
  for (const std::string& path :
       {dir.str() + "\\a\\b\\c.pts", dir.str() + "/a/b/c.pts", dir.str() + "\\a/b\\\\c.pts"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(platform::open_for_reading(path).has_value());
    auto time = platform::modification_time(path);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->seconds, 1234);
  }
}

TEST(WindowsFileTest, ReadsAPipeOfUnknownSizeToItsEnd) {
  // The process id keeps two runs of the tests at the same time from asking for the same pipe
  // name.
  const std::wstring name =
      L"\\\\.\\pipe\\pelta-test-read-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  // The 300,000 bytes do not fit the pipe's 65,536-byte buffer, so the writer has to wait for the
  // reader to drain it. Writing on the test's own thread would block for good.
  std::jthread writer([&] {
    ConnectNamedPipe(server, nullptr);
    const std::string bytes(300000, 'x');
    DWORD written = 0;
    // A write may take fewer bytes than offered; done moves on by what was written, and a failed
    // write ends the loop.
    for (std::size_t done = 0; done < bytes.size(); done += written)
      if (!WriteFile(server, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                     nullptr))
        break;
    CloseHandle(server);  // the reader sees the end of the pipe
  });
  auto file = platform::open_for_reading(win::to_wtf8(name));
  ASSERT_TRUE(file.has_value()) << file.error().describe();
  // The hash covers every byte, so a reader that took the first short read for the end would give
  // another value.
  EXPECT_EQ(chart_hash_of(*file), "9fcc3bd0c4872c1739fcb8c7a47da338fa7b8109");
}

TEST(WindowsFileTest, AReadErrorEndsTheRunWithTheSystemError) {
  const std::wstring name =
      L"\\\\.\\pipe\\pelta-test-break-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  // Holds the writer back until the reader has opened its end; a disconnect before that would make
  // the open fail in place of the read.
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::jthread writer([&] {
    ConnectNamedPipe(server, nullptr);
    WaitForSingleObject(connected, INFINITE);
    // Disconnecting, unlike closing, breaks the pipe under the reader.
    DisconnectNamedPipe(server);
    CloseHandle(server);
  });
  auto file = platform::open_for_reading(win::to_wtf8(name));
  ASSERT_TRUE(file.has_value()) << file.error().describe();
  SetEvent(connected);
  // Waits until the disconnect has happened, so that the read below is certain to meet a broken
  // pipe and does not wait for data.
  writer.join();
  CloseHandle(connected);
  // First the form that returns the error, then chart_hash_of on the same file: the pipe stays
  // broken, so the second read fails alike and this time ends the run.
  auto hash = try_chart_hash_of(*file);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().os_code(), ERROR_PIPE_NOT_CONNECTED);
  test::CapturedDiagnostics diagnostics;
  EXPECT_THROW(chart_hash_of(*file), RunEnded);
  EXPECT_EQ(diagnostics.message(), "unwrapped a result holding an error: " +
                                       IoError::from_os(ERROR_PIPE_NOT_CONNECTED).diagnostic());
}

// Holds copies of the strings, so an entry stays usable after the walker has moved on, and the
// defaulted comparison lets a whole walk be compared with a list.
struct Seen {
  std::string path;
  std::string name;
  platform::EntryKind kind;
  std::size_t depth;
  bool operator==(const Seen&) const = default;
};

// next() gives an optional holding an expected: an empty optional ends the walk, an error inside
// it is reported as a test failure and the walk goes on. Entries stay in the order the walker
// yields them.
std::vector<Seen> walk(const std::string& start) {
  std::vector<Seen> seen;
  platform::DirWalker walker(start);
  while (auto item = walker.next()) {
    EXPECT_TRUE(item->has_value()) << item->error().error.describe();
    if (*item)
      seen.push_back({(*item)->path, std::string((*item)->name()), (*item)->kind, (*item)->depth});
  }
  return seen;
}

// Runs check on a thread of its own and ends the test program when it has not returned within a
// minute: opening a device name by mistake may wait for a device that never answers.
void within_a_minute(const std::function<void()>& check) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    // A failed ASSERT inside check returns from check alone, so the promise is still fulfilled and
    // the waiting thread does not take the failure for a hang.
    check();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "a file call has not returned within a minute";
    // TerminateProcess does not flush the C streams, so without this the failure message could be
    // lost.
    std::fflush(stdout);
    // A thread stuck in a system call can't be joined, and leaving the function with it unjoined
    // would call std::terminate, so the whole process ends here.
    TerminateProcess(GetCurrentProcess(), 1);
  }
  worker.join();
}

// A file as a library copied from another system holds it, made through its verbatim path with
// the given content and last-write time (seconds since 1970).
void make_file_as_on_disk(const std::wstring& verbatim, std::string_view content,
                          std::int64_t seconds) {
  // CREATE_NEW fails on a name that exists, so two names that fell together on the disk would show
  // up here and not overwrite each other.
  HANDLE file = CreateFileW(verbatim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << win::to_wtf8(verbatim) << ": " << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  // File times count 100 ns units from 1601, and 11,644,473,600 seconds lie between 1601 and 1970.
  // Second 0 thus becomes 116,444,736,000,000,000 units; the sum must not be negative, which holds
  // for times from 1601 on.
  const std::uint64_t units = static_cast<std::uint64_t>(seconds + 11644473600) * 10000000;
  const FILETIME time{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
  // Set after the write, which would otherwise put the current time in its place.
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// Returns a failure as text in parentheses, so a comparison with the expected content fails and
// prints the reason. The loop ends only on a read of 0 bytes, as a shorter read than the buffer is
// not yet the end.
std::string read_whole(const std::string& path) {
  std::expected<platform::File, IoError> file = platform::open_for_reading(path);
  if (!file) return "(not opened: " + file.error().describe() + ")";
  std::string content;
  std::array<char, 256> buffer;
  for (;;) {
    std::expected<std::size_t, IoError> got = file->read(buffer);
    if (!got) return "(not read: " + got.error().describe() + ")";
    if (*got == 0) return content;
    content.append(buffer.data(), *got);
  }
}

// Names that the Win32 layer would rewrite before they reach the disk: a trailing dot or space
// dropped, a device name with any extension taken as that device. Each is the file it names, also
// beside the name it would have been rewritten to.
TEST(WindowsFileTest, NamesWindowsWouldRewriteAreTheFilesTheDiskHolds) {
  TempDir dir;
  const std::wstring start = win::verbatim_path(dir.path().wstring() + L"\\start");
  // The empty name comes first and makes start itself, which the other folders need. A name with
  // its trailing dot lies beside the one without it, so mixing them up cannot go unnoticed.
  for (const wchar_t* folder : {L"", L"\\dot.", L"\\dot", L"\\sp ", L"\\con", L"\\aux.x"})
    ASSERT_TRUE(CreateDirectoryW((start + folder).c_str(), nullptr)) << GetLastError();
  struct Case {
    std::string name;
    std::int64_t seconds;
  };
  // Each file holds its own name as content and has a time of its own, so reading a neighbour by
  // mistake fails on both counts.
  const Case cases[] = {
      {"dot.\\n.pts", 1700000001}, {"dot\\n.pts", 1700000002},  {"sp \\f ", 1700000003},
      {"nul", 1700000004},         {"nul.pts", 1700000005},     {"com1.pts", 1700000006},
      {"COM9", 1700000007},        {"aux.x\\lpt1", 1700000008}, {"con\\con.ptc", 1700000009},
      {"x...", 1700000010},
  };
  for (const Case& c : cases)
    make_file_as_on_disk(start + L"\\" + win::to_utf16(c.name), c.name, c.seconds);
  const std::string player_start = dir.str() + "\\start";
  within_a_minute([&] {
    for (const Case& c : cases) {
      const std::string path = player_start + "\\" + c.name;
      SCOPED_TRACE(path);
      EXPECT_EQ(read_whole(path), c.name);
      std::expected<platform::FileTime, IoError> time = platform::modification_time(path);
      ASSERT_TRUE(time.has_value()) << time.error().describe();
      EXPECT_EQ(time->seconds, c.seconds);
      EXPECT_EQ(platform::path_exists(path), true);
      EXPECT_EQ(platform::is_folder(path), false);
      EXPECT_TRUE(platform::same_file(path, path));
    }
    EXPECT_EQ(platform::is_folder(player_start + "\\dot."), true);
    EXPECT_EQ(platform::is_folder(player_start + "\\sp "), true);
    // Only "sp " and "x..." were made. Finding sp or x would mean that the trailing space or dots
    // were lost on the way to the disk.
    EXPECT_EQ(platform::path_exists(player_start + "\\sp"), false);
    EXPECT_EQ(platform::path_exists(player_start + "\\x"), false);
    EXPECT_FALSE(
        platform::same_file(player_start + "\\dot.\\n.pts", player_start + "\\dot\\n.pts"));
    // The walk shows each entry as the player's start joined with the names on the disk.
    std::set<std::string> walked;
    for (const Seen& seen : walk(player_start))
      if (seen.kind == platform::EntryKind::File) walked.insert(seen.path);
    std::set<std::string> expected;
    for (const Case& c : cases) expected.insert(player_start + "\\" + c.name);
    EXPECT_EQ(walked, expected);
  });
}

// Writes one row in a transaction whose journal lies beside the database under the name SQLite
// gives it, then reads the row back from the database alone, its journal gone.
void write_one_row_with_its_journal_beside(const std::string& path) {
  {
    std::expected<ScoreDatabase, SqliteError> db = open_score_db(path);
    ASSERT_TRUE(db.has_value()) << db.error().describe();
    EXPECT_TRUE(execute(*db, "CREATE TABLE Scores(score INTEGER)").has_value());
    EXPECT_TRUE(execute(*db, "BEGIN").has_value());
    // The first change inside the transaction makes SQLite write its rollback journal. The
    // explicit BEGIN keeps the transaction open, so the file is still there to be seen; COMMIT
    // then removes it.
    EXPECT_TRUE(execute(*db, "INSERT INTO Scores VALUES(4)").has_value());
    EXPECT_EQ(platform::path_exists(path + "-journal"), true);
    EXPECT_TRUE(execute(*db, "COMMIT").has_value());
    EXPECT_TRUE(close_score_db(*db).has_value());
  }
  // A new connection has none of the first one's cached pages, so the count can only come from the
  // file on the disk.
  std::expected<ScoreDatabase, SqliteError> again = open_score_db(path, OpenMode::ExistingOnly);
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(count_score_rows(*again), 1);
  EXPECT_TRUE(close_score_db(*again).has_value());
  EXPECT_EQ(platform::path_exists(path + "-journal"), false);
}

// The files SQLite makes beside a database (its journal, log and index) lie where the database
// lies, also in a folder whose name Windows would rewrite.
TEST(WindowsDatabaseTest, ADatabaseIsOpenedWhereItLiesWhateverItsName) {
  win::use_verbatim_database_paths();
  TempDir dir;
  const std::wstring root = win::verbatim_path(dir.path().wstring());
  for (const wchar_t* folder : {L"\\db.", L"\\sp ", L"\\con"})
    ASSERT_TRUE(CreateDirectoryW((root + folder).c_str(), nullptr)) << GetLastError();
  within_a_minute([&] {
    // The names put the rewritable part in the folder, in the file, or in both: con\com1 is a
    // device name at each step, and nul.db is one despite its extension.
    for (const std::string name : {"db.\\velune.db", "sp \\velune.db", "nul.db", "con\\com1"}) {
      const std::string path = dir.str() + "\\" + name;
      SCOPED_TRACE(path);
      write_one_row_with_its_journal_beside(path);
    }
    // Nothing went where the Win32 layer would have put it.
    for (const std::string rewritten : {"db", "sp"})
      EXPECT_EQ(platform::path_exists(dir.str() + "\\" + rewritten), false) << rewritten;
  });
}

// SQLite's own Windows layer allows MAX_PATH characters of four bytes, 1,040 bytes of UTF-8: a
// folder of non-Latin names, three bytes a letter, goes past that in about 345 letters. Deeper
// than that, a database opens, its journal lies beside it, and the probe names it.
TEST(WindowsDatabaseTest, ADatabaseDeeperThanSqlitesOwnLimitOpensWithItsJournalBesideIt) {
  win::use_verbatim_database_paths();
  TempDir dir;
  std::string folder = dir.str();
  std::string name;
  // Six letters of three bytes each, four times over: 24 letters, 72 bytes.
  for (int i = 0; i < 4; ++i)
    name += "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf\xe4\xbf\x9d\xe5\xad\x98\xe5\x85\x88";
  // Levels 0 to 9 add 75 bytes each and 10 to 15 add 76, with the separator, number and dot: 750 +
  // 456 = 1,206 bytes. That is past the 1,040 wherever the temporary folder lies. In UTF-16 it is
  // 438 characters, also past MAX_PATH, so each folder is made through to_wide_path.
  for (int level = 0; level < 16; ++level) {
    folder += "\\" + std::to_string(level) + "." + name;
    ASSERT_TRUE(CreateDirectoryW(win::to_wide_path(folder).c_str(), nullptr)) << GetLastError();
  }
  const std::string path = folder + "\\velune.db";
  ASSERT_GT(path.size(), 1100u);
  within_a_minute([&] {
    write_one_row_with_its_journal_beside(path);
    const std::expected<std::string, SqliteError> file = database_file_for(path);
    ASSERT_TRUE(file.has_value()) << file.error().describe();
    // Compares the files and not the strings, so the probe may spell the path in another way.
    EXPECT_TRUE(platform::same_file(*file, path)) << *file;
  });
}

// The guards compare files: another spelling of a folder on the way (its short name, a device
// path, another case or separator, a detour) names the same file, whether it exists or not; a
// name with a trailing dot is another name.
TEST(WindowsFileTest, SameFileAndFullPathSeeThroughEverySpelling) {
  TempDir dir;
  const std::string folder = dir.mkdir("pelta library");
  dir.write("pelta library/velune.db", "db");
  const std::string db = folder + "\\velune.db";
  // With no such file on the disk there is nothing to open and compare, so same_file has to decide
  // from the folder on the way and the remaining name.
  const std::string journal = db + "-journal";  // not there
  std::vector<std::string> spellings = {
      folder,
      "\\\\.\\" + folder,
      "\\\\?\\" + folder,
      folder + "\\sub\\..",
      std::string(folder).replace(folder.find("pelta library"), 13, "PELTA Library"),
  };
  std::string slashes = folder;
  std::ranges::replace(slashes, '\\', '/');
  spellings.push_back(slashes);
  std::array<wchar_t, 1024> short_name{};
  // Returns the length without the closing null, or 0 on failure, which then gives an empty view
  // below.
  const DWORD length = GetShortPathNameW(win::to_utf16(folder).c_str(), short_name.data(),
                                         static_cast<DWORD>(short_name.size()));
  const std::string short_folder = win::to_wtf8(std::wstring_view(short_name.data(), length));
  // Where a volume keeps no short names the call gives the long one back. That counts as a failure
  // here, because the short spelling would otherwise drop out of the list unseen.
  if (length > 0 && short_folder.find("pelta library") == std::string::npos)
    spellings.push_back(short_folder);
  else
    ADD_FAILURE() << "no short name for " << folder;
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(platform::same_file(spelling + "\\velune.db", db));
    EXPECT_TRUE(platform::same_file(spelling + "\\velune.db-journal", journal));
    EXPECT_TRUE(platform::same_file(spelling + "\\VELUNE.DB-JOURNAL", journal));
    // Here the folder new is missing as well, so two missing steps have to be carried over from
    // the last folder that exists.
    EXPECT_TRUE(
        platform::same_file(spelling + "\\new\\velune.db-wal", folder + "\\new\\velune.db-wal"));
    EXPECT_FALSE(platform::same_file(spelling + "\\velune.db-journal", db + "-wal"));
    EXPECT_FALSE(platform::same_file(spelling + "\\velune.db-journal", db));
    // The trailing dot must survive: dropped as the Win32 layer does it, this name would become
    // the journal's and the two would match.
    EXPECT_FALSE(platform::same_file(spelling + "\\velune.db-journal.", journal));
    EXPECT_FALSE(platform::same_file(spelling + "\\velune.db.", db));
    EXPECT_EQ(platform::full_path(spelling + "\\velune.db-journal"), platform::full_path(journal));
    EXPECT_EQ(platform::full_path(spelling + "\\Velune.db"), platform::full_path(db));
  }
  const std::string full = platform::full_path(journal);
  EXPECT_TRUE(full.ends_with("\\pelta library\\velune.db-journal")) << full;
  EXPECT_FALSE(full.starts_with("\\\\")) << full;
}

// The nanoseconds are never negative, so times before 1970 round down to the second: one unit
// before it is second -1 plus 999,999,900 ns. The largest value is 1,844,674,407,370 seconds and
// 9,551,615 units; less 11,644,473,600 that gives 1,833,029,933,770. It does not fit a signed
// 64-bit number, so the units have to be divided before they are treated as signed.
TEST(WindowsFileTimeTest, CountsFrom1601InUnitsOf100Nanoseconds) {
  constexpr std::uint64_t kEpoch = 116444736000000000;
  struct Case {
    std::uint64_t units;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  };
  const Case cases[] = {
      {kEpoch, 0, 0},
      {kEpoch + 9000000, 0, 900000000},
      {kEpoch + 10000000, 1, 0},
      {kEpoch + 17000000001234567, 1700000000, 123456700},
      {kEpoch - 5000000, -1, 500000000},
      {kEpoch - 1, -1, 999999900},
      {kEpoch - 10000000, -1, 0},
      {0, -11644473600, 0},
      {UINT64_MAX, 1833029933770, 955161500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    platform::FileTime time = win::file_time_from_windows(c.units);
    EXPECT_EQ(time.seconds, c.seconds);
    EXPECT_EQ(time.nanoseconds, c.nanoseconds);
  }
}

TEST(WindowsFileTimeTest, ReadsTheLastWriteTimeOfFilesFoldersAndLinkTargets) {
  TempDir dir;
  const std::string file = dir.write("score.pts", "");
  const std::string folder = dir.mkdir("folder");
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
  };
  for (Case c : {Case{0, 900000000}, Case{1700000000, 123456700}, Case{-1, 500000000}}) {
    SCOPED_TRACE(c.seconds);
    // Folders go through the same call as files, and Windows opens a folder only when asked in a
    // special way, so both are tried with each time.
    for (const std::string& path : {file, folder}) {
      test::set_modification_time(path, c.seconds, c.nanoseconds);
      auto time = platform::modification_time(path);
      ASSERT_TRUE(time.has_value());
      EXPECT_EQ(time->seconds, c.seconds);
      EXPECT_EQ(time->nanoseconds, static_cast<std::uint32_t>(c.nanoseconds));
    }
  }
  // The link, made afterwards, has a current time of its own. The expected 1 can only come from
  // its target.
  test::set_modification_time(file, 1, 0);
  if (!test::make_symlink(file, dir.path() / "link.pts"))
    GTEST_SKIP() << "this system cannot make links here";
  EXPECT_EQ(play_timestamp_of((dir.path() / "link.pts").string()), 1);
}

// A look at an open file: its size, its times to the 100 ns a Windows file time counts, and which
// file it is, the same at every look until the file changes.
TEST(WindowsFileTest, ALookGivesSizeTimesToTheHundredNanosecondsAndTheFile) {
  test::TempDir dir;
  const std::string path = dir.write("s.pts", "normal,normal,normal,on,on,on=1,0,0,10\n");
  const std::string other = dir.write("o.pts", "x");
  // 2021-01-01T00:00:00.1234567 UTC: seven digits of a second, as NTFS keeps them.
  test::set_modification_time(path, 1'609'459'200, 123'456'700);
  std::expected<platform::File, IoError> file = platform::open_for_reading(path);
  std::expected<platform::File, IoError> second = platform::open_for_reading(other);
  ASSERT_TRUE(file && second);
  std::expected<platform::FileLook, IoError> look = platform::look_at(*file);
  ASSERT_TRUE(look.has_value()) << look.error().describe();
  EXPECT_TRUE(look->regular);
  // The options with their = take 30 bytes and 1,0,0,10 with its line feed takes 9. The longer
  // text written later adds one byte, hence 40.
  EXPECT_EQ(look->size, 39u);
  EXPECT_EQ(look->modified.seconds, 1'609'459'200);
  EXPECT_EQ(look->modified.nanoseconds, 123'456'700u);
  EXPECT_EQ(platform::look_at(*file).value_or(platform::FileLook{}), *look);
  EXPECT_NE(platform::look_at(*second)->identity, look->identity);
  // A look taken at the open is the same look.
  platform::FileLook at_open;
  ASSERT_TRUE(platform::open_for_reading(path, &at_open).has_value());
  EXPECT_EQ(at_open, *look);
  // Written to: the look moves, and the file is still the same file.
  test::write_file(path, "normal,normal,normal,on,on,on=2,0,0,10\n+");
  // Asked of the handle opened before the write: it has to report the file as it is now and not as
  // it was at the open.
  std::expected<platform::FileLook, IoError> after = platform::look_at(*file);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size, 40u);
  EXPECT_NE(*after, *look);
  EXPECT_EQ(after->identity, look->identity);
  // Read again from the start after the end.
  char bytes[64];
  // Reads up to the end and drops the bytes, so that only a real return to the start can make the
  // last read give 40.
  while (file->read(bytes).value_or(0) > 0) {
  }
  ASSERT_TRUE(platform::read_again_from_start(*file).has_value());
  EXPECT_EQ(file->read(bytes).value_or(0), 40u);
}

// Each limit that is switched on leaves limit less use, never below 0, and the least of them
// counts. With both on, 1000 - 100 = 900 and 5000 - 4500 = 500 give 500. An unknown process use
// leaves 0, the cautious answer, and numbers without their flag are ignored, so the first case has
// no limit at all.
TEST(WindowsReadingTest, AJobsMemoryLimitsLeaveTheLeastOfWhatEachLeaves) {
  struct Case {
    const char* what;
    unsigned long flags;
    std::uint64_t process_limit;
    std::optional<std::uint64_t> process_used;
    std::uint64_t job_limit;
    std::uint64_t job_peak;
    std::optional<std::uint64_t> left;
  };
  constexpr unsigned long kProcess = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  constexpr unsigned long kJob = JOB_OBJECT_LIMIT_JOB_MEMORY;
  const Case cases[] = {
      {"no memory limit", JOB_OBJECT_LIMIT_ACTIVE_PROCESS, 100, 10, 100, 10, std::nullopt},
      {"the process's", kProcess, 1000, 300, 0, 0, 700},
      {"the process's, its use unknown", kProcess, 1000, std::nullopt, 0, 0, 0},
      {"the job's, less its peak", kJob, 0, std::nullopt, 5000, 4200, 800},
      {"both: the least", kProcess | kJob, 1000, 100, 5000, 4500, 500},
      {"used beyond the limit", kProcess, 1000, 2000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(win::memory_left_under_job(c.flags, c.process_limit, c.process_used, c.job_limit,
                                         c.job_peak),
              c.left);
  }
}

// A process in a job with a memory limit sees what the limit leaves, in the pipeline's headroom.
TEST(WindowsReadingTest, AProcessInAJobWithAMemoryLimitSeesWhatItLeaves) {
  constexpr std::uint64_t kLimit = std::uint64_t{512} << 20;
  // Whether this system keeps a job's limits at all: Wine takes them and answers none.
  HANDLE probe = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION set{};
  set.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  set.ProcessMemoryLimit = kLimit;
  ASSERT_TRUE(SetInformationJobObject(probe, JobObjectExtendedLimitInformation, &set, sizeof set));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION got{};
  // Reads the limits back from the job, since a successful set call alone does not prove that the
  // system kept them.
  ASSERT_TRUE(QueryInformationJobObject(probe, JobObjectExtendedLimitInformation, &got, sizeof got,
                                        nullptr));
  CloseHandle(probe);
  if ((got.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) == 0)
    GTEST_SKIP() << "this system does not keep a job's memory limit (Wine)";
  // In this style the child starts the test program afresh and runs this test up to the statement,
  // so it builds its own copy of set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process can't leave a job once it is in one, so the limit is put on a child that exits. Its
  // exit code tells the cases apart: 3 when joining the job failed, 1 when the figures are wrong,
  // 0 when they fit. What is left must lie below the limit, as the running child already uses some
  // memory.
  EXPECT_EXIT(
      {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &set, sizeof set);
        if (!AssignProcessToJobObject(job, GetCurrentProcess())) std::exit(3);
        const std::optional<std::uint64_t> left = platform::memory_left_in_job();
        const std::optional<std::uint64_t> headroom = platform::headroom().bytes;
        std::exit(left && *left > 0 && *left < kLimit && headroom && *headroom <= kLimit ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The name surrogate bit of a tag is 0x20000000. 0xA000000C and 0xA0000003 have it, 0x80000013 and
// 0x9000601A do not. The tag means something only with the reparse attribute set, so the folder
// with a link's tag but without that attribute is no link.
TEST(WindowsWalkerTest, ReparsePointsAreLinksWhenTheirTagIsANameSurrogate) {
  struct Case {
    std::uint32_t attributes;
    std::uint32_t tag;
    bool link;
  };
  constexpr std::uint32_t kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr std::uint32_t kFolder = FILE_ATTRIBUTE_DIRECTORY;
  const Case cases[] = {
      {kReparse, 0xA000000C, true},             // symbolic link to a file
      {kReparse | kFolder, 0xA000000C, true},   // symbolic link to a folder
      {kReparse | kFolder, 0xA0000003, true},   // junction (mount point)
      {kReparse, 0x80000013, false},            // deduplicated file
      {kReparse | kFolder, 0x9000601A, false},  // cloud files placeholder
      {kFolder, 0xA000000C, false},             // not a reparse point at all
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(win::is_link(c.attributes, c.tag), c.link);
  }
}

TEST(WindowsWalkerTest, JoinsNamesWithABackslashWhateverSeparatorTheStartUses) {
  TempDir dir;
  dir.write("start/f.pts", "");
  using K = platform::EntryKind;
  struct Case {
    std::string start;
    std::string child_prefix;
    std::string start_name;
  };
  // A start that ends in a separator of either kind gets no second one, and its own name is then
  // empty, because nothing follows the last separator.
  const Case cases[] = {
      {dir.str() + "\\start", dir.str() + "\\start\\", "start"},
      {dir.str() + "/start", dir.str() + "/start\\", "start"},
      {dir.str() + "\\start\\", dir.str() + "\\start\\", ""},
      {dir.str() + "/start/", dir.str() + "/start/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(walk(c.start), (std::vector<Seen>{{c.start, c.start_name, K::Folder, 0},
                                                {c.child_prefix + "f.pts", "f.pts", K::File, 1}}));
  }
}

TEST(WindowsWalkerTest, HiddenAndSystemEntriesAreYieldedLikeAnyOther) {
  TempDir dir;
  const std::string file = dir.write("start/hidden.pts", "");
  const std::string folder = dir.mkdir("start/system");
  ASSERT_TRUE(SetFileAttributesW(win::to_utf16(file).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(win::to_utf16(folder).c_str(),
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  std::vector<Seen> seen = walk(dir.str() + "\\start");
  // The start itself and its two entries. Their order depends on the file system, so the names are
  // compared as a set.
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> names = {seen[1].name, seen[2].name};
  EXPECT_EQ(names, (std::set<std::string>{"hidden.pts", "system"}));
}

TEST(WindowsWalkerTest, LinksAreYieldedButNotEnteredAndALinkedStartIsWalked) {
  TempDir dir;
  dir.write("elsewhere/inside.pts", "");
  dir.write("real/file.pts", "");
  if (!test::make_symlink(dir.path() / "elsewhere", dir.path() / "real" / "link"))
    GTEST_SKIP() << "this system cannot make links here";
  // The first link succeeded, so this one must as well; its failure is an error and no reason to
  // skip.
  ASSERT_TRUE(test::make_symlink(dir.path() / "real", dir.path() / "start"));
  std::vector<Seen> seen = walk(dir.str() + "\\start");
  std::map<std::string, std::pair<platform::EntryKind, std::size_t>> kinds;
  // Names are unique in this tree, so they can serve as keys. inside.pts must be missing from the
  // result, which shows that the inner link was not entered, while the linked start counts as a
  // folder at depth 0.
  for (const Seen& s : seen) kinds[s.name] = {s.kind, s.depth};
  using K = platform::EntryKind;
  EXPECT_EQ(kinds,
            (std::map<std::string, std::pair<K, std::size_t>>{
                {"start", {K::Folder, 0}}, {"file.pts", {K::File, 1}}, {"link", {K::Link, 1}}}));
}

TEST(WindowsWalkerTest, WalksAndOpensPathsLongerThanTheClassicLimit) {
  TempDir dir;
  std::string relative = "start";
  // Six names of 50 letters with a separator each add 306 characters, past MAX_PATH wherever the
  // temporary folder lies.
  for (int i = 0; i < 6; ++i) relative += "/" + std::string(50, static_cast<char>('a' + i));
  dir.write(relative + "/deep.pts", "abc");
  std::vector<Seen> seen = walk(dir.str() + "\\start");
  // The start, six folders and the file. Each folder holds one entry, so the deepest one is
  // yielded last.
  ASSERT_EQ(seen.size(), 8u);
  const Seen& deep = seen.back();
  EXPECT_EQ(deep.name, "deep.pts");
  EXPECT_GT(deep.path.size(), 300u);
  auto file = platform::open_for_reading(deep.path);
  ASSERT_TRUE(file.has_value()) << file.error().describe();
  EXPECT_EQ(chart_hash_of(*file), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(platform::modification_time(deep.path).has_value());
}

TEST(WindowsWalkerTest, ANameWithAnUnpairedSurrogateEndsDiscovery) {
  TempDir dir;
  dir.write("score/p/s/good.pts", "");
  // Built as UTF-16, because a name with half a surrogate pair has no UTF-8 form to pass to
  // dir.write.
  const std::wstring bad = (dir.path() / "score" / "p").wstring() + L"\\x\xd800.txt";
  HANDLE file = CreateFileW(bad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // Wine keeps names in UTF-8 on the Unix side and cannot store such a name.
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system refuses the name";
  CloseHandle(file);
  test::CapturedDiagnostics diagnostics;
  // The run ends although a good score file lies in the same tree: an entry whose name can't be
  // turned into UTF-8 is not passed over.
  EXPECT_THROW(discover_jobs(dir.str()), RunEnded);
  EXPECT_EQ(diagnostics.message(), "unwrapped an absent value");
}

// A console that answers read_line from a fixed text.
class ScriptedConsole final : public platform::Console {
 public:
  explicit ScriptedConsole(std::string input) : input_(std::move(input)) {}
  std::expected<void, IoError> write(std::string_view) override { return {}; }
  std::expected<void, IoError> flush() override { return {}; }
  // Hands out one line with its line ending, or the rest when no line feed is left, and an empty
  // string once the input is used up. npos is tested before 1 is added, since npos + 1 would wrap
  // to 0.
  std::expected<std::string, IoError> read_line() override {
    std::size_t end = input_.find('\n');
    end = end == std::string::npos ? input_.size() : end + 1;
    std::string line = input_.substr(0, end);
    input_.erase(0, end);
    return line;
  }
  std::optional<std::size_t> width() override { return std::nullopt; }

 private:
  std::string input_;
};

TEST(WindowsChoosersTest, InputFromAPipeOrFileMeansTheConsoleChoosers) {
  DWORD mode;
  // GetConsoleMode succeeds only on a console handle. The choice depends on the process's real
  // standard input, not on the console object passed to make_choosers.
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
    GTEST_SKIP() << "standard input is a console here, so the dialogs would open";
  // One line for each pick below, in that order: the endings CR LF and LF must both be removed,
  // and the empty last line stands for cancelling.
  ScriptedConsole console("C:\\Games\\Rhythm\r\nD:\\velune.db\n\r\n");
  std::unique_ptr<platform::Choosers> choosers = platform::make_choosers(console);
  EXPECT_EQ(std::get<std::string>(choosers->pick_folder()), "C:\\Games\\Rhythm");
  const std::string_view extensions[] = {"db"};
  EXPECT_EQ(std::get<std::string>(choosers->pick_file(extensions)), "D:\\velune.db");
  EXPECT_TRUE(std::holds_alternative<platform::Cancelled>(choosers->pick_folder()));
}

// Gives the process a console of its own for one test, with standard input and output on it,
// and puts the previous standard handles back afterwards.
class OwnConsole {
 public:
  OwnConsole()
      : in_(GetStdHandle(STD_INPUT_HANDLE)),
        out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        err_(GetStdHandle(STD_ERROR_HANDLE)) {
    // A process can have one console at most, so AllocConsole would fail while the old one is
    // attached. The three handles were saved before this, in the initializer list.
    FreeConsole();
    // Leaves ok_ false and both console handles invalid; the destructor then closes neither but
    // still puts the standard handles back.
    if (!AllocConsole()) return;
    // Opened by name, because the standard handles may still lead to a pipe or a file when the
    // tests run with redirected streams.
    console_in_ =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    console_out_ =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, console_in_);
    SetStdHandle(STD_OUTPUT_HANDLE, console_out_);
    // Headless Wine makes a console whose handles do nothing; such a console does not count.
    CONSOLE_SCREEN_BUFFER_INFO info;
    // The buffer query comes last, so it is not asked of an invalid handle.
    ok_ = console_in_ != INVALID_HANDLE_VALUE && console_out_ != INVALID_HANDLE_VALUE &&
          GetConsoleScreenBufferInfo(console_out_, &info);
  }
  ~OwnConsole() {
    if (console_in_ != INVALID_HANDLE_VALUE) CloseHandle(console_in_);
    if (console_out_ != INVALID_HANDLE_VALUE) CloseHandle(console_out_);
    FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, in_);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, err_);
  }
  bool ok() const { return ok_; }
  HANDLE in() const { return console_in_; }
  HANDLE out() const { return console_out_; }

 private:
  HANDLE in_, out_, err_;
  HANDLE console_in_ = INVALID_HANDLE_VALUE;
  HANDLE console_out_ = INVALID_HANDLE_VALUE;
  bool ok_ = false;
};

TEST(WindowsConsoleTest, WithoutAConsoleTheWidthIsUnknown) {
  DWORD mode;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
    GTEST_SKIP() << "standard output is a console here";
  EXPECT_EQ(platform::make_console()->width(), std::nullopt);
}

TEST(WindowsConsoleTest, AConsoleShowsTheGlyphsAndReportsRightMinusLeft) {
  OwnConsole own;
  if (!own.ok()) GTEST_SKIP() << "no console can be made here";
  SetConsoleOutputCP(437);  // a code page without the glyphs: they arrive as UTF-16 anyway
  // Made after OwnConsole has set the standard handles, so that it finds the new console.
  std::unique_ptr<platform::Console> console = platform::make_console();
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(own.out(), &info));
  // Both edges of srWindow are inclusive, so this is one less than the visible columns: a window
  // over columns 0 to 79 gives 79.
  EXPECT_EQ(console->width(), static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left));
  // Remembered before writing, because the cursor moves on with the glyphs and the cells are read
  // back from here.
  const COORD start = info.dwCursorPosition;
  // The glyphs of the progress bar, the second one cut between two writes.
  ASSERT_TRUE(console->write("\xe2\x95\xa2\xe2").has_value());
  ASSERT_TRUE(console->write("\x96\x8c\xe2\x96\x91\xe2\x95\x9f").has_value());
  wchar_t shown[4] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(own.out(), shown, 4, start, &read));
  EXPECT_EQ(std::wstring(shown, read), L"\u2562\u258c\u2591\u255f");
}

TEST(WindowsConsoleTest, ReadsATypedLineAsUtf8) {
  OwnConsole own;
  if (!own.ok()) GTEST_SKIP() << "no console can be made here";
  // "é", a note (a surrogate pair) and return, as keys typed into the console.
  std::vector<INPUT_RECORD> keys;
  // The note takes two wchar_t and so two key presses. With é and return that makes four
  // characters, each sent as a press and a release, eight records in all.
  for (wchar_t c : std::wstring(L"\u00e9\xd83c\xdfb5\r")) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.uChar.UnicodeChar = c;
    if (c == L'\r') record.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys.push_back(record);
    record.Event.KeyEvent.bKeyDown = FALSE;
    keys.push_back(record);
  }
  DWORD written = 0;
  // Queued before the read, so that read_line finds a finished line and does not wait for a person
  // to type.
  ASSERT_TRUE(WriteConsoleInputW(own.in(), keys.data(), static_cast<DWORD>(keys.size()), &written));
  std::unique_ptr<platform::Console> console = platform::make_console();
  auto line = console->read_line();
  ASSERT_TRUE(line.has_value()) << line.error().describe();
  // The console's line input turns the return key into CR LF, and read_line keeps that ending; the
  // two halves of the note must come out as one four-byte character.
  EXPECT_EQ(*line, "\xc3\xa9\xf0\x9f\x8e\xb5\r\n");
}

}  // namespace
}  // namespace pelta

#endif  // _WIN32
