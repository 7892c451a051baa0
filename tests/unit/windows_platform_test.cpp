// What only the Windows platform layer does: UTF-16 at the boundary, the system's message texts,
// sharing modes, file times counted from 1601, reparse points, both separators, the console as
// UTF-16, and the choice between the dialogs and the console choosers.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <cstdint>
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
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"
#include "run_end.hpp"
#include "temp_dir.hpp"
#include "utf8.hpp"

namespace pelta {
namespace {

namespace win = platform::windows;
using test::TempDir;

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

TEST(WindowsTextTest, LongPathsGetTheVerbatimPrefix) {
  const std::string name(100, 'n');
  const std::string long_path = "C:/a/" + name + "/" + name + "/" + name;
  EXPECT_EQ(win::to_wide_path(long_path), L"\\\\?\\C:\\a\\" + win::to_utf16(name) + L"\\" +
                                              win::to_utf16(name) + L"\\" + win::to_utf16(name));
  EXPECT_EQ(win::to_wide_path("C:/short/path"), L"C:/short/path");
  const std::wstring verbatim = L"\\\\?\\C:\\" + std::wstring(300, L'v');
  EXPECT_EQ(win::to_wide_path(win::to_wtf8(verbatim)), verbatim);
}

// What counts is the length of the path the system makes of it: a short relative path from a deep
// working folder names a file beyond the classic limit all the same.
TEST(WindowsTextTest, ARelativePathGetsThePrefixWhenItsAbsoluteFormIsLong) {
  TempDir dir;
  const std::string deep = dir.mkdir(std::string(60, 'a') + "/" + std::string(60, 'b'));
  const std::wstring shallow = win::full_path_name(L".");
  ASSERT_TRUE(SetCurrentDirectoryW(win::to_utf16(deep).c_str()));
  const std::string relative = "songs/" + std::string(80, 'c') + "/chart.ptc";
  const std::wstring in_deep = win::to_wide_path(relative);
  const std::wstring full = win::full_path_name(win::to_utf16(relative));
  ASSERT_TRUE(SetCurrentDirectoryW(shallow.c_str()));
  ASSERT_GE(full.size(), 248u);
  EXPECT_EQ(in_deep, L"\\\\?\\" + full);
  EXPECT_EQ(win::to_wide_path(relative), win::to_utf16(relative));
}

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
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD length = FormatMessageW(flags, module, code, 0, buffer, 2048, nullptr);
  *error = GetLastError();
  if (length == 0) return std::nullopt;
  while (length > 0 &&
         (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
    --length;
  return win::to_utf8(std::wstring_view(buffer, length));
}

TEST(WindowsOsErrorTest, TakesTheSystemsMessageTextForACode) {
  for (int code : {2, 3, 5, 32, 87}) {
    SCOPED_TRACE(code);
    DWORD error = 0;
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
  ASSERT_TRUE(MoveFileExW(wide.c_str(), renamed.c_str(), 0)) << GetLastError();
  ASSERT_TRUE(DeleteFileW(renamed.c_str())) << GetLastError();
  char buffer[8];
  auto got = file->read(buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buffer, *got), "abc");
}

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
  const std::wstring name =
      L"\\\\.\\pipe\\pelta-test-read-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  std::jthread writer([&] {
    ConnectNamedPipe(server, nullptr);
    const std::string bytes(300000, 'x');
    DWORD written = 0;
    for (std::size_t done = 0; done < bytes.size(); done += written)
      if (!WriteFile(server, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                     nullptr))
        break;
    CloseHandle(server);  // the reader sees the end of the pipe
  });
  auto file = platform::open_for_reading(win::to_wtf8(name));
  ASSERT_TRUE(file.has_value()) << file.error().describe();
  EXPECT_EQ(chart_hash_of(*file), "9fcc3bd0c4872c1739fcb8c7a47da338fa7b8109");
}

TEST(WindowsFileTest, AReadErrorEndsTheRunWithTheSystemError) {
  const std::wstring name =
      L"\\\\.\\pipe\\pelta-test-break-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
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
  writer.join();
  CloseHandle(connected);
  auto hash = try_chart_hash_of(*file);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().os_code(), ERROR_PIPE_NOT_CONNECTED);
  test::CapturedDiagnostics diagnostics;
  EXPECT_THROW(chart_hash_of(*file), RunEnded);
  EXPECT_EQ(diagnostics.message(), "unwrapped a result holding an error: " +
                                       IoError::from_os(ERROR_PIPE_NOT_CONNECTED).diagnostic());
}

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
    for (const std::string& path : {file, folder}) {
      test::set_modification_time(path, c.seconds, c.nanoseconds);
      auto time = platform::modification_time(path);
      ASSERT_TRUE(time.has_value());
      EXPECT_EQ(time->seconds, c.seconds);
      EXPECT_EQ(time->nanoseconds, static_cast<std::uint32_t>(c.nanoseconds));
    }
  }
  test::set_modification_time(file, 1, 0);
  if (!test::make_symlink(file, dir.path() / "link.pts"))
    GTEST_SKIP() << "this system cannot make links here";
  EXPECT_EQ(play_timestamp_of((dir.path() / "link.pts").string()), 1);
}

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

struct Seen {
  std::string path;
  std::string name;
  platform::EntryKind kind;
  std::size_t depth;
  bool operator==(const Seen&) const = default;
};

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

TEST(WindowsWalkerTest, JoinsNamesWithABackslashWhateverSeparatorTheStartUses) {
  TempDir dir;
  dir.write("start/f.pts", "");
  using K = platform::EntryKind;
  struct Case {
    std::string start;
    std::string child_prefix;
    std::string start_name;
  };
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
  ASSERT_TRUE(test::make_symlink(dir.path() / "real", dir.path() / "start"));
  std::vector<Seen> seen = walk(dir.str() + "\\start");
  std::map<std::string, std::pair<platform::EntryKind, std::size_t>> kinds;
  for (const Seen& s : seen) kinds[s.name] = {s.kind, s.depth};
  using K = platform::EntryKind;
  EXPECT_EQ(kinds,
            (std::map<std::string, std::pair<K, std::size_t>>{
                {"start", {K::Folder, 0}}, {"file.pts", {K::File, 1}}, {"link", {K::Link, 1}}}));
}

TEST(WindowsWalkerTest, WalksAndOpensPathsLongerThanTheClassicLimit) {
  TempDir dir;
  std::string relative = "start";
  for (int i = 0; i < 6; ++i) relative += "/" + std::string(50, static_cast<char>('a' + i));
  dir.write(relative + "/deep.pts", "abc");
  std::vector<Seen> seen = walk(dir.str() + "\\start");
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
  const std::wstring bad = (dir.path() / "score" / "p").wstring() + L"\\x\xd800.txt";
  HANDLE file = CreateFileW(bad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // Wine keeps names in UTF-8 on the Unix side and cannot store such a name.
  if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system refuses the name";
  CloseHandle(file);
  test::CapturedDiagnostics diagnostics;
  EXPECT_THROW(discover_jobs(dir.str()), RunEnded);
  EXPECT_EQ(diagnostics.message(), "unwrapped an absent value");
}

// A console that answers read_line from a fixed text.
class ScriptedConsole final : public platform::Console {
 public:
  explicit ScriptedConsole(std::string input) : input_(std::move(input)) {}
  std::expected<void, IoError> write(std::string_view) override { return {}; }
  std::expected<void, IoError> flush() override { return {}; }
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
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
    GTEST_SKIP() << "standard input is a console here, so the dialogs would open";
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
    FreeConsole();
    if (!AllocConsole()) return;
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
  std::unique_ptr<platform::Console> console = platform::make_console();
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(own.out(), &info));
  EXPECT_EQ(console->width(), static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left));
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
  ASSERT_TRUE(WriteConsoleInputW(own.in(), keys.data(), static_cast<DWORD>(keys.size()), &written));
  std::unique_ptr<platform::Console> console = platform::make_console();
  auto line = console->read_line();
  ASSERT_TRUE(line.has_value()) << line.error().describe();
  EXPECT_EQ(*line, "\xc3\xa9\xf0\x9f\x8e\xb5\r\n");
}

}  // namespace
}  // namespace pelta

#endif  // _WIN32
