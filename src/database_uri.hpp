// A database named in SQLite's URI form ("file:velune.db?mode=rw"): its query parameters, read as
// SQLite reads them, and what the importer makes of each. Only the database is ever read as a
// URI; every other file the importer names (the backup, the report) is a plain file name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelta {

// True when SQLite reads path as a URI: the database is opened with SQLITE_OPEN_URI, and SQLite
// then takes a name for a URI exactly when it begins with "file:".
bool is_uri(std::string_view path);

struct UriParameter {
  std::string name;
  std::string value;
  bool operator==(const UriParameter&) const = default;
};

// The query parameters of a URI, in order, decoded as SQLite decodes them: %HH escapes are
// replaced, "%00" ends the name or value it stands in, a name without "=" has an empty value, an
// option with an empty name is left out, and "#" ends them all. Empty for a name that is no URI.
std::vector<UriParameter> uri_parameters(std::string_view path);

// How the URI's "mode" opens the database (the last one decides, as in SQLite): as the open asks
// (no mode), read-only, read-write, read-write and created when missing, in memory, or a value
// SQLite refuses.
enum class UriMode { AsAsked, ReadOnly, ReadWrite, ReadWriteCreate, Memory, Unknown };
UriMode uri_mode(std::span<const UriParameter> parameters);

// Why the importer refuses a parameter, as a clause ("turns off SQLite's locking of the file ..."),
// or nothing when it takes it. Taken are "mode" and "cache", which say only how this connection
// opens the file; refused are those that change how the file is locked or reached ("nolock",
// "immutable", "vfs", "psow", "modeof") and every name SQLite does not know, which it hands on to
// its file-system layer.
std::optional<std::string> why_uri_parameter_refused(const UriParameter& parameter);

// For a database named as a URI whose parameters include one the importer refuses: the message
// that names the first such parameter and why ("the database 'file:v.db?nolock=1' sets
// 'nolock', which ..."). Nothing for any other name.
std::optional<std::string> refused_uri_parameter(std::string_view path);

}  // namespace pelta
