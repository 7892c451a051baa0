#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"
#include "utf8.hpp"

namespace pelta::platform {
namespace {

class PosixConsole final : public Console {
 public:
  std::expected<void, IoError> write(std::string_view text) override {
    // Unbuffered: each text reaches the terminal before the next step, and a failed write is
    // seen at once as an error value (SIGPIPE is ignored by main).
    while (!text.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_os(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, IoError> flush() override { return {}; }

  std::expected<std::string, IoError> read_line() override {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(IoError::from_os(errno));
        }
        if (n == 0) break;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_ + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (lf) break;
    }
    if (!is_valid_utf8(line))
      return std::unexpected(
          IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
    return line;
  }

  std::optional<std::size_t> width() override {
    struct winsize ws;
    // A pseudo-terminal that was never given a size reports 0 columns: treat it like a file.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return ws.ws_col;
  }

 private:
  // Input is buffered here so that the choosers and the final wait share one reader.
  char buffer_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

std::unique_ptr<Console> make_console() { return std::make_unique<PosixConsole>(); }

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool console_is_own() { return false; }

bool person_at_console() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

}  // namespace pelta::platform
