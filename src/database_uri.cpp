#include "database_uri.hpp"

#include <array>
#include <utility>

namespace pelta {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What each parameter SQLite itself reads does to the connection, for the ones the importer
// refuses. A reason is what the player reads: why the name is refused, not how SQLite works.
struct Refused {
  std::string_view name;
  std::string_view reason;
};
constexpr std::array kRefused = {
    Refused{"nolock",
            "turns off SQLite's locking of the file: Velune's writes and the import's could then "
            "overwrite each other, and rows reported as inserted could be lost"},
    Refused{"immutable",
            "tells SQLite that the file never changes: it is then neither locked nor written"},
    Refused{"vfs",
            "chooses another file-system layer, which may lock the file differently or not at "
            "all, or wait on a file that is no database"},
    Refused{"psow", "changes what SQLite takes for granted of the disk when it writes"},
    Refused{"modeof", "gives the files SQLite creates the permissions of another file"},
};

// The parameters that say only how this one connection opens the file.
constexpr std::array<std::string_view, 2> kTaken = {"mode", "cache"};

}  // namespace

bool is_uri(std::string_view path) { return path.starts_with("file:"); }

std::vector<UriParameter> uri_parameters(std::string_view path) {
  std::vector<UriParameter> parameters;
  if (!is_uri(path)) return parameters;
  // As SQLite reads a URI: the file part up to "?", then names up to "=" or "&" and values up to
  // "&"; a "%00" skips the rest of the part it is in.
  enum class Part { File, Name, Value } part = Part::File;
  std::string name;
  std::string value;
  const auto finish = [&] {
    if (part != Part::File)
      parameters.push_back({std::exchange(name, {}), std::exchange(value, {})});
  };
  std::size_t i = 5;
  while (i < path.size() && path[i] != '#') {
    char c = path[i++];
    if (c == '%' && i + 1 < path.size() && hex_value(path[i]) >= 0 && hex_value(path[i + 1]) >= 0) {
      c = static_cast<char>(hex_value(path[i]) * 16 + hex_value(path[i + 1]));
      i += 2;
      if (c == '\0') {
        while (i < path.size() && path[i] != '#' && (part != Part::File || path[i] != '?') &&
               (part != Part::Name || (path[i] != '=' && path[i] != '&')) &&
               (part != Part::Value || path[i] != '&'))
          ++i;
        continue;
      }
    } else if (part == Part::Name && (c == '&' || c == '=')) {
      if (name.empty()) {
        // An option without a name is left out whole, up to the next "&".
        while (i < path.size() && path[i] != '#' && path[i - 1] != '&') ++i;
        continue;
      }
      if (c == '&') {
        finish();
      } else {
        part = Part::Value;
      }
      continue;
    } else if ((part == Part::File && c == '?') || (part == Part::Value && c == '&')) {
      if (part == Part::Value) finish();
      part = Part::Name;
      continue;
    }
    if (part == Part::Name) name += c;
    if (part == Part::Value) value += c;
  }
  if (part == Part::Value || (part == Part::Name && !name.empty())) finish();
  return parameters;
}

UriMode uri_mode(std::span<const UriParameter> parameters) {
  UriMode mode = UriMode::AsAsked;
  for (const UriParameter& parameter : parameters) {
    if (parameter.name != "mode") continue;
    if (parameter.value == "ro") {
      mode = UriMode::ReadOnly;
    } else if (parameter.value == "rw") {
      mode = UriMode::ReadWrite;
    } else if (parameter.value == "rwc") {
      mode = UriMode::ReadWriteCreate;
    } else if (parameter.value == "memory") {
      mode = UriMode::Memory;
    } else {
      mode = UriMode::Unknown;
    }
  }
  return mode;
}

std::optional<std::string> why_uri_parameter_refused(const UriParameter& parameter) {
  for (std::string_view taken : kTaken)
    if (parameter.name == taken) return std::nullopt;
  for (const Refused& refused : kRefused)
    if (parameter.name == refused.name) return std::string(refused.reason);
  return std::string(
      "is no parameter SQLite itself reads: it would hand it to its file-system layer, where it "
      "may change how the file is locked or reached");
}

std::optional<std::string> refused_uri_parameter(std::string_view path) {
  for (const UriParameter& parameter : uri_parameters(path)) {
    std::optional<std::string> why = why_uri_parameter_refused(parameter);
    if (!why) continue;
    return "the database '" + std::string(path) + "' sets the URI parameter '" + parameter.name +
           "', which " + *why +
           ". Name it without; of a URI's parameters the importer takes only "
           "mode (ro, rw) and cache";
  }
  return std::nullopt;
}

}  // namespace pelta
