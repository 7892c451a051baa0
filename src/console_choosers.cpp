#include <string>

#include "platform/platform.hpp"

namespace pelta::platform {
namespace {

// Reads the chosen path as one line of standard input. Writes nothing of its own, so standard
// output carries the same texts as with the native dialogs.
class ConsoleChoosers final : public Choosers {
 public:
  explicit ConsoleChoosers(Console& console) : console_(console) {}

  ChooserAnswer pick_folder() override { return read_path(); }

  ChooserAnswer pick_file(std::span<const std::string_view>) override { return read_path(); }

 private:
  ChooserAnswer read_path() {
    auto line = console_.read_line();
    if (!line)
      return DialogError{"cannot read the path from standard input: " + line.error().describe()};
    std::string path = std::move(*line);
    if (!path.empty() && path.back() == '\n') {
      path.pop_back();
      if (!path.empty() && path.back() == '\r') path.pop_back();
    }
    if (path.empty()) return Cancelled{};
    return path;
  }

  Console& console_;
};

}  // namespace

std::unique_ptr<Choosers> make_console_choosers(Console& console) {
  return std::make_unique<ConsoleChoosers>(console);
}

}  // namespace pelta::platform
