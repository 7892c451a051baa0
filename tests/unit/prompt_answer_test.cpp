/*
 * Checks how path_meant turns a typed or pasted answer into a path, and how nothing_named_text
 * reports that no reading fitted. No real file is touched: each table case lists the paths that
 * exist, and a lambda answers from that list while noting what it was asked. path_meant returns
 * either the first reading that exists or all the readings it tried, in order. Cases whose result
 * depends on the platform's path style are chosen at run time, so each platform runs its own set.
 */
#include "prompt_answer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "path_components.hpp"

namespace pelta {
namespace {

// Both table tests share this type. An empty meant selects the failing branch of the loops, so a
// case cannot expect the empty path as its result.
struct Case {
  std::string what;
  std::string answer;
  std::set<std::string> existing;  // the paths that name something
  std::string meant;               // empty: none fits
  std::vector<std::string> tried;  // when none fits
};

// What a pasted or typed answer means: as typed whenever that names something, else the first of
// the readings without a trailing blank, without surrounding quotes, with "~/" as home.
TEST(PromptAnswerTest, TheAnswerAsTypedWinsAndOtherwiseTheFirstReadingThatNamesSomething) {
  const std::string home = "/home/me";
  // Readings build on each other. "'~/Games/Pelta' " first loses its trailing blank, then its
  // quotes, then has "~/" replaced by the home folder, which makes four texts with the typed one.
  // A step that changes nothing adds no entry, so "/nowhere" is tried once, and an answer of
  // blanks alone is not tried as an empty path.
  const std::vector<Case> cases = {
      {"as typed", "/games/pelta", {"/games/pelta"}, "/games/pelta", {}},
      {"as typed, although the trimmed one exists too",
       "/games/pelta ",
       {"/games/pelta ", "/games/pelta"},
       "/games/pelta ",
       {}},
      {"quotes that are part of the name", "'x'", {"'x'", "x"}, "'x'", {}},
      {"a trailing space", "/games/pelta ", {"/games/pelta"}, "/games/pelta", {}},
      {"trailing blanks and a tab", "/games/pelta \t  ", {"/games/pelta"}, "/games/pelta", {}},
      {"double quotes (Copy as path)", "\"/games/pelta\"", {"/games/pelta"}, "/games/pelta", {}},
      {"single quotes (Paste Location)",
       "'/games/my pelta'",
       {"/games/my pelta"},
       "/games/my pelta",
       {}},
      {"quotes and a space after them", "'/games/pelta' ", {"/games/pelta"}, "/games/pelta", {}},
      {"a blank inside the quotes stays",
       "'/games/pelta '",
       {"/games/pelta "},
       "/games/pelta ",
       {}},
      {"the home folder", "~/Games/Pelta", {"/home/me/Games/Pelta"}, "/home/me/Games/Pelta", {}},
      {"the home folder, quoted, with a space after it",
       "\"~/Games/Pelta\" ",
       {"/home/me/Games/Pelta"},
       "/home/me/Games/Pelta",
       {}},
      {"a ~ that is not the home folder", "~me/x", {}, "", {"~me/x"}},
      {"quotes that do not match", "\"/games/pelta'", {"/games/pelta"}, "", {"\"/games/pelta'"}},
      {"nothing fits",
       "'~/Games/Pelta' ",
       {"/home/me/Games"},
       "",
       {"'~/Games/Pelta' ", "'~/Games/Pelta'", "~/Games/Pelta", "/home/me/Games/Pelta"}},
      {"nothing fits, nothing else to try", "/nowhere", {}, "", {"/nowhere"}},
      {"only blanks", "  ", {}, "", {"  "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    // Stands in for the file system and keeps the order of the questions. The match is exact, so
    // "/games/pelta " and "/games/pelta" are two different names, which the cases about blanks
    // rely on.
    const auto exists = [&](const std::string& path) {
      asked.push_back(path);
      return c.existing.contains(path);
    };
    const std::expected<std::string, std::vector<std::string>> meant =
        path_meant(c.answer, exists, home);
    if (c.meant.empty()) {
      // Must be an ASSERT: it leaves the test when a value is present, and error() may be called
      // only without one. The streamed *meant is evaluated only on failure, when there is a value
      // to show.
      ASSERT_FALSE(meant.has_value()) << *meant;
      EXPECT_EQ(meant.error(), c.tried);
      // The texts reported are exactly those looked up, each once and in the same order.
      EXPECT_EQ(asked, c.tried);
    } else {
      // Leaves the test before *meant is read from a result that holds no value.
      ASSERT_TRUE(meant.has_value());
      EXPECT_EQ(*meant, c.meant);
      // Nothing after the reading that fits is looked at.
      EXPECT_EQ(asked.back(), c.meant);
    }
  }
}

// What else pasting adds: a blank before the path, a file:// URI (a file manager's dragged
// folder), blanks escaped for a shell; and the home folder as $HOME or ${HOME}.
TEST(PromptAnswerTest, PastedUrisEscapesLeadingBlanksAndHomeVariablesAreReadAsThePath) {
  const std::string home = "/home/me";
  // Decides which cases are added below, and which separators the path from a file URI gets.
  const bool posix = kNativePathStyle == PathStyle::Posix;
  std::vector<Case> cases = {
      {"leading blanks", "  /games/pelta", {"/games/pelta"}, "/games/pelta", {}},
      {"blanks on both sides", " \t/games/pelta \t", {"/games/pelta"}, "/games/pelta", {}},
      {"a leading blank inside the quotes stays",
       "' /games/pelta'",
       {" /games/pelta"},
       " /games/pelta",
       {}},
      {"$HOME", "$HOME/Games/Pelta", {"/home/me/Games/Pelta"}, "/home/me/Games/Pelta", {}},
      {"${HOME}, quoted", "\"${HOME}/Games\"", {"/home/me/Games"}, "/home/me/Games", {}},
      {"$HOME alone", "$HOME", {"/home/me"}, "/home/me", {}},
      {"~ alone", "~", {"/home/me"}, "/home/me", {}},
      {"a variable that only begins like HOME", "$HOMEDIR/x", {}, "", {"$HOMEDIR/x"}},
      {"$HOME not at the start", "/x/$HOME", {}, "", {"/x/$HOME"}},
      {"a file URI nothing names as typed",
       "file:///nowhere/x",
       {},
       "",
       {"file:///nowhere/x", posix ? "/nowhere/x" : "\\nowhere\\x"}},
      {"percent signs that are no escape", "file:///a%2x", {}, "", {"file:///a%2x"}},
  };
  if (posix) {
    // %20 decodes to a blank, and %C3%A9 to two bytes that form one UTF-8 character, so decoding
    // works on bytes.
    cases.push_back({"a file URI, percent-encoded",
                     "file:///home/me/My%20Games/Pelta%C3%A9",
                     {"/home/me/My Games/Pelta\xc3\xa9"},
                     "/home/me/My Games/Pelta\xc3\xa9",
                     {}});
    cases.push_back({"a file URI of localhost, pasted in quotes with a blank after it",
                     "'file://localhost/games/my%20pelta' ",
                     {"/games/my pelta"},
                     "/games/my pelta",
                     {}});
    cases.push_back(
        {"FILE in capitals", "FILE:///games/pelta", {"/games/pelta"}, "/games/pelta", {}});
    // The local path is listed as existing on purpose: a reading that simply dropped the host
    // would find it and fail the case.
    cases.push_back({"a file URI of another host names nothing here",
                     "file://server/games/pelta",
                     {"/games/pelta"},
                     "",
                     {"file://server/games/pelta"}});
    cases.push_back({"blanks escaped for a shell",
                     "/home/me/My\\ Games/Pelta\\ \\(1\\)",
                     {"/home/me/My Games/Pelta (1)"},
                     "/home/me/My Games/Pelta (1)",
                     {}});
    // The escapes are resolved before "~/" is replaced, so the home folder's own path is not
    // searched for backslashes.
    cases.push_back({"escaped blanks after ~/",
                     "~/My\\ Games",
                     {"/home/me/My Games"},
                     "/home/me/My Games",
                     {}});
    // Both names exist, and the typed one wins because it is asked for first.
    cases.push_back({"a backslash that is part of the name wins as typed",
                     "/games/a\\ b",
                     {"/games/a\\ b", "/games/a b"},
                     "/games/a\\ b",
                     {}});
    // Shows the full order: as typed, without the blanks on both sides, without quotes, without
    // escapes, with the home folder put in. Both outer blanks go in one step, so there is no
    // reading with just one of them removed.
    cases.push_back({"nothing fits: every reading once",
                     " '~/My\\ Games' ",
                     {},
                     "",
                     {" '~/My\\ Games' ", "'~/My\\ Games'", "~/My\\ Games", "~/My Games",
                      "/home/me/My Games"}});
  } else {
    // The slash before the drive letter belongs to the URI and is dropped; the others become
    // backslashes.
    cases.push_back({"a file URI of a drive",
                     "file:///C:/Users/me/My%20Games",
                     {"C:\\Users\\me\\My Games"},
                     "C:\\Users\\me\\My Games",
                     {}});
    // Here the host is kept and becomes the server of a \\server\share path, whereas the Posix
    // cases refuse any host but localhost.
    cases.push_back({"a file URI of a share",
                     "file://server/games/pelta",
                     {"\\\\server\\games\\pelta"},
                     "\\\\server\\games\\pelta",
                     {}});
    // The folder without the backslash is listed as existing, so the case fails if the backslash
    // is ever taken for an escape.
    cases.push_back({"a backslash separates folders, and escapes nothing",
                     "C:\\My\\ Games",
                     {"C:\\My Games"},
                     "",
                     {"C:\\My\\ Games"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    const auto exists = [&](const std::string& path) {
      asked.push_back(path);
      return c.existing.contains(path);
    };
    const std::expected<std::string, std::vector<std::string>> meant =
        path_meant(c.answer, exists, home);
    if (c.meant.empty()) {
      ASSERT_FALSE(meant.has_value()) << *meant;
      EXPECT_EQ(meant.error(), c.tried);
    } else {
      ASSERT_TRUE(meant.has_value());
      EXPECT_EQ(*meant, c.meant);
    }
  }
}

TEST(PromptAnswerTest, WithoutAHomeFolderATildeIsTakenAsWritten) {
  // Without a home folder the last step is left out, but the trailing blank is still removed,
  // which leaves two readings.
  const std::expected<std::string, std::vector<std::string>> meant = path_meant(
      "~/Games ", [](const std::string&) { return false; }, std::nullopt);
  ASSERT_FALSE(meant.has_value());
  EXPECT_EQ(meant.error(), (std::vector<std::string>{"~/Games ", "~/Games"}));
}

TEST(PromptAnswerTest, OnWindowsATildeBeforeABackslashIsTheHomeFolderToo) {
  const std::expected<std::string, std::vector<std::string>> meant = path_meant(
      "~\\Games", [](const std::string& path) { return path == "C:\\Users\\me\\Games"; },
      std::string("C:\\Users\\me"));
  // One check serves both platforms: with Windows paths "~\Games" must become C:\Users\me\Games,
  // and with Posix paths it must find nothing, since only "~/" or a lone "~" means home there.
  EXPECT_EQ(meant.has_value(), kNativePathStyle == PathStyle::Windows);
}

TEST(PromptAnswerTest, TheMessageQuotesEveryTextTriedSoThatABlankAtItsEndShows) {
  // The wording depends on the number of texts: one stands alone, a second is joined with "nor
  // does", and three or more use "nor do" with commas and a final "and".
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"/x"}), "the Pelta folder '/x' does not exist");
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"/x ", "/x"}),
            "the Pelta folder '/x ' does not exist, nor does '/x'");
  // Quotes are put around each text even when it carries its own, which gives the doubled ones
  // here and keeps the blank before the last quote visible.
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"'~/x' ", "'~/x'", "~/x", "/home/me/x"}),
            "the Pelta folder ''~/x' ' does not exist, nor do ''~/x'', '~/x' and '/home/me/x'");
  // A byte that is not valid UTF-8 and a tab are written as \xFF and \x09, so two texts that would
  // look alike on a terminal can be told apart.
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"/x\xff\t", "/x\xff"}),
            "the Pelta folder '/x\\xFF\\x09' does not exist, nor does '/x\\xFF'");
}

}  // namespace
}  // namespace pelta
