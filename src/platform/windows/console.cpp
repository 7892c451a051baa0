#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows/text.hpp"
#include "utf8.hpp"

namespace pelta::platform {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_os(static_cast<int>(GetLastError())));
}

// How many bytes at the end of text begin a UTF-8 sequence that the next write will complete.
std::size_t incomplete_tail(std::string_view text) {
  const std::size_t limit = std::min<std::size_t>(3, text.size());
  for (std::size_t back = 1; back <= limit; ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Writes every byte to a file or a pipe.
std::expected<void, IoError> write_bytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return last_error();
    text.remove_prefix(written);
  }
  return {};
}

// Writes UTF-8 text to a console as UTF-16, so that it shows whatever the console's code page.
// A sequence cut off at the end of one text is kept in pending until the next text completes it.
std::expected<void, IoError> write_console(HANDLE handle, std::string& pending,
                                           std::string_view text) {
  std::string joined = std::move(pending);
  joined.append(text);
  const std::size_t tail = incomplete_tail(joined);
  pending.assign(joined, joined.size() - tail, tail);
  joined.resize(joined.size() - tail);
  if (!is_valid_utf8(joined))
    return std::unexpected(IoError::custom(IoError::Kind::InvalidData,
                                           "the console can only show text that is valid UTF-8"));
  const std::wstring wide = windows::to_utf16(joined);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    DWORD written = 0;
    if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr)) return last_error();
    if (written == 0) break;
    rest.remove_prefix(written);
  }
  return {};
}

class WindowsConsole final : public Console {
 public:
  WindowsConsole()
      : out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        in_(GetStdHandle(STD_INPUT_HANDLE)),
        out_is_console_(is_console(out_)),
        in_is_console_(is_console(in_)) {}

  std::expected<void, IoError> write(std::string_view text) override {
    // Unbuffered, as on every system: each text reaches the console before the next step.
    if (out_is_console_) return write_console(out_, out_pending_, text);
    return write_bytes(out_, text);
  }

  std::expected<void, IoError> flush() override { return {}; }

  std::expected<std::string, IoError> read_line() override {
    std::string line;
    for (;;) {
      const std::size_t lf = input_.find('\n');
      if (lf != std::string::npos) {
        line = input_.substr(0, lf + 1);
        input_.erase(0, lf + 1);
        break;
      }
      if (input_ended_) {
        line = std::move(input_);
        input_.clear();
        break;
      }
      if (auto more = read_more(); !more) return std::unexpected(more.error());
    }
    if (!is_valid_utf8(line))
      return std::unexpected(
          IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
    return line;
  }

  std::optional<std::size_t> width() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return std::nullopt;
    // The right and left column indices of the window: one less than the visible columns.
    return static_cast<std::size_t>(std::max(0, info.srWindow.Right - info.srWindow.Left));
  }

 private:
  // Appends what standard input delivers next to input_, or marks its end.
  std::expected<void, IoError> read_more() {
    if (in_ == nullptr || in_ == INVALID_HANDLE_VALUE) {
      input_ended_ = true;
      return {};
    }
    if (in_is_console_) return read_console();
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(in_, buffer, sizeof buffer, &got, nullptr)) {
      // The writing end of a pipe has been closed: the input has ended.
      if (GetLastError() == ERROR_BROKEN_PIPE) {
        input_ended_ = true;
        return {};
      }
      return last_error();
    }
    if (got == 0) input_ended_ = true;
    input_.append(buffer, got);
    return {};
  }

  // The console delivers UTF-16; a surrogate pair may be split across two reads.
  std::expected<void, IoError> read_console() {
    wchar_t buffer[4096];
    std::size_t have = 0;
    if (high_surrogate_) buffer[have++] = *std::exchange(high_surrogate_, std::nullopt);
    DWORD got = 0;
    if (!ReadConsoleW(in_, buffer + have, static_cast<DWORD>(std::size(buffer) - have), &got,
                      nullptr))
      return last_error();
    // Ctrl+Z at the start of a read is the console's way of typing the end of input.
    if (got == 0 || buffer[have] == 0x1A) {
      input_ended_ = true;
      if (have > 0) return not_utf16();  // a surrogate that nothing completes
      return {};
    }
    have += got;
    if (buffer[have - 1] >= 0xD800 && buffer[have - 1] <= 0xDBFF) high_surrogate_ = buffer[--have];
    std::optional<std::string> text = windows::to_utf8(std::wstring_view(buffer, have));
    if (!text) return not_utf16();
    input_ += *text;
    return {};
  }

  static std::unexpected<IoError> not_utf16() {
    return std::unexpected(IoError::custom(
        IoError::Kind::InvalidData,
        "the console delivered input that is not valid UTF-16 (an unpaired surrogate)"));
  }

  HANDLE out_;
  HANDLE in_;
  bool out_is_console_;
  bool in_is_console_;
  std::string out_pending_;
  // Input is kept here so that the choosers and the final wait share one reader.
  std::string input_;
  bool input_ended_ = false;
  std::optional<wchar_t> high_surrogate_;
};

}  // namespace

std::unique_ptr<Console> make_console() { return std::make_unique<WindowsConsole>(); }

std::expected<void, IoError> check_standard_output() {
  // Only a missing handle can be found without writing: a write of no bytes would reach the
  // reader of a pipe as an empty read, which many readers take for the end.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  return {};
}

bool console_is_own() {
  // Started from Explorer, the program gets a console of its own: only its process is attached.
  // A command prompt, PowerShell or a script shares theirs (two or more), and a program with no
  // console at all (its streams piped, detached) counts none.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void write_standard_error(std::string_view text) {
  static std::string pending;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(err)) {
    (void)write_console(err, pending, text);
  } else {
    (void)write_bytes(err, text);
  }
}

bool person_at_console() {
  return is_console(GetStdHandle(STD_INPUT_HANDLE)) && is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace pelta::platform
