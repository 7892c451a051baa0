/*
 * Checks how parameters are read from a SQLite URI file name, which of them are accepted and which
 * open mode they ask for. uri_parameters turns the name into a list of decoded pairs; uri_mode
 * works on that list, while refused_uri_parameter takes the whole name. The reading is tested
 * against a fixed table and against SQLite itself, through a VFS that records what it is handed.
 * That VFS writes to two globals, which must be reset before each open.
 */
#include "database_uri.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pelta {
namespace {

TEST(UriParametersTest, AreReadAsSqliteReadsThem) {
  struct Case {
    std::string uri;
    std::vector<UriParameter> expected;
  };
  // A name that does not start with file: has no parameters, whatever follows a question mark.
  // Splitting comes before decoding, so a=%3D%26 keeps =& as its value. %00 ends the name or value
  // it stands in, and the rest is skipped up to the next separator: no%00x=1 gives no with 1. A
  // parameter without a name is dropped with its value.
  const std::vector<Case> cases = {
      {"velune.db", {}},
      {"./file:v.db?nolock=1", {}},
      {"file:v.db", {}},
      {"file:v.db?", {}},
      {"file:v.db?mode=rw", {{"mode", "rw"}}},
      {"file:v.db?nolock=1&mode=ro", {{"nolock", "1"}, {"mode", "ro"}}},
      {"file:v.db?nolock", {{"nolock", ""}}},
      {"file:v.db?nolock&mode=ro", {{"nolock", ""}, {"mode", "ro"}}},
      {"file:v.db?no%6Cock=1", {{"nolock", "1"}}},
      {"file:v.db?a=%3D%26", {{"a", "=&"}}},
      {"file:v.db?a=b=c", {{"a", "b=c"}}},
      {"file:v.db?=1&mode=ro", {{"mode", "ro"}}},
      {"file:v.db?&&mode=ro", {{"mode", "ro"}}},
      {"file:v.db?mode=ro#nolock=1", {{"mode", "ro"}}},
      {"file:v%3fx.db?mode=ro", {{"mode", "ro"}}},
      {"file:v.db?no%00x=1&vfs=unix", {{"no", "1"}, {"vfs", "unix"}}},
      {"file:v.db?mode=r%00o&b", {{"mode", "r"}, {"b", ""}}},
      {"file:v%00.db?nolock=1", {{"nolock", "1"}}},
      {"file:v.db?%zz=1", {{"%zz", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uri_parameters(c.uri), c.expected);
  }
}

// The parameters SQLite itself hands to the file-system layer: a layer of the test's own records
// them as it opens the database, and the importer's reading of random URIs must match it.
std::vector<UriParameter> g_recorded;
// Tells an open without parameters from one that never reached the recorder; both leave g_recorded
// empty.
bool g_opened = false;

int record_and_refuse(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int*) {
  // SQLite calls xClose even after a failed open unless pMethods is null.
  file->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) return SQLITE_CANTOPEN;
  g_opened = true;
  for (int i = 0; const char* key = sqlite3_uri_key(name, i); ++i) {
    // Each key is followed by its value, as sqlite3_uri_parameter itself walks them; a name that
    // comes twice has a value of its own each time.
    g_recorded.push_back({key, key + std::strlen(key) + 1});
  }
  return SQLITE_CANTOPEN;
}

const char* recording_vfs() {
  // SQLite keeps the pointer it is given, so the object has to outlive the registration; the
  // static flag below makes that happen once.
  static sqlite3_vfs recorder;
  static const bool registered = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) return false;
    // Copying the system's VFS keeps its sizes and path functions, which SQLite needs before it
    // calls xOpen.
    recorder = *system;
    recorder.pNext = nullptr;
    recorder.zName = "uri-recorder";
    recorder.xOpen = record_and_refuse;
    // The 0 leaves the system's VFS as the default for other tests in the same program.
    return sqlite3_vfs_register(&recorder, 0) == SQLITE_OK;
  }();
  return registered ? recorder.zName : nullptr;
}

TEST(UriParametersTest, MatchSqlitesOwnReadingOfRandomUris) {
  ASSERT_NE(recording_vfs(), nullptr);
  // Names SQLite acts on itself ("vfs", "mode", "cache") are left out: they can end the open
  // before the file-system layer sees the parameters.
  constexpr std::string_view kPieces[] = {"a",   "b",   "=", "&", "%",  "%00", "%3D",
                                          "%26", "%62", "#", "?", "%4", "1",   "no"};
  // A fixed seed and plain remainders give the same URIs on each run and with each standard
  // library. Adjoining pieces can form new escapes: %4 and 1 make %41, the letter A.
  std::mt19937 random(20261218);
  for (int round = 0; round < 2000; ++round) {
    std::string uri = "file:v.db?";
    const std::size_t length = random() % 12;
    for (std::size_t i = 0; i < length; ++i) uri += kPieces[random() % std::size(kPieces)];
    SCOPED_TRACE(uri);
    g_recorded.clear();
    g_opened = false;
    sqlite3* handle = nullptr;
    // The recorder refuses each open on purpose, yet SQLite still hands out a handle that has to
    // be closed.
    sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, recording_vfs());
    sqlite3_close(handle);
    ASSERT_TRUE(g_opened);
    EXPECT_EQ(uri_parameters(uri), g_recorded);
  }
}

TEST(UriParametersTest, OnlyModeAndCacheAreTaken) {
  struct Case {
    UriParameter parameter;
    bool taken;
  };
  // The name decides, not the value, so nolock=0 is refused as well. It must match whole and in
  // case: modeof and Mode are refused.
  const std::vector<Case> cases = {
      {{"mode", "ro"}, true},       {{"mode", "rw"}, true},      {{"cache", "shared"}, true},
      {{"cache", "private"}, true}, {{"nolock", "1"}, false},    {{"nolock", "0"}, false},
      {{"immutable", "1"}, false},  {{"vfs", "unix"}, false},    {{"vfs", "unix-none"}, false},
      {{"psow", "0"}, false},       {{"modeof", "x.db"}, false}, {{"x", "1"}, false},
      {{"Mode", "ro"}, false},      {{"NOLOCK", "1"}, false},    {{"", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter.name + "=" + c.parameter.value);
    EXPECT_EQ(!why_uri_parameter_refused(c.parameter).has_value(), c.taken);
  }
  EXPECT_EQ(refused_uri_parameter("file:v.db?mode=rw&cache=shared"), std::nullopt);
  EXPECT_EQ(refused_uri_parameter("velune.db?nolock=1"), std::nullopt);
  const std::optional<std::string> refused = refused_uri_parameter("file:v.db?mode=rw&vfs=unix");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(
      "the database 'file:v.db?mode=rw&vfs=unix' sets the URI parameter 'vfs', which "))
      << *refused;
}

TEST(UriParametersTest, TheLastModeDecides) {
  struct Case {
    std::string uri;
    UriMode mode;
  };
  // Values are compared with their case, so RO is Unknown. %72 is the letter r, already decoded by
  // uri_parameters, so %72o counts as ro.
  const std::vector<Case> cases = {
      {"velune.db", UriMode::AsAsked},
      {"file:v.db", UriMode::AsAsked},
      {"file:v.db?mode=ro", UriMode::ReadOnly},
      {"file:v.db?mode=rw", UriMode::ReadWrite},
      {"file:v.db?mode=rwc", UriMode::ReadWriteCreate},
      {"file:v.db?mode=memory", UriMode::Memory},
      {"file:v.db?mode=RO", UriMode::Unknown},
      {"file:v.db?mode=rw&mode=ro", UriMode::ReadOnly},
      {"file:v.db?mode=%72o", UriMode::ReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uri_mode(uri_parameters(c.uri)), c.mode);
  }
}

}  // namespace
}  // namespace pelta
