#include "prompt_answer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "path_components.hpp"

namespace pelta {
namespace {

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
    const auto exists = [&](const std::string& path) {
      asked.push_back(path);
      return c.existing.contains(path);
    };
    const std::expected<std::string, std::vector<std::string>> meant =
        path_meant(c.answer, exists, home);
    if (c.meant.empty()) {
      ASSERT_FALSE(meant.has_value()) << *meant;
      EXPECT_EQ(meant.error(), c.tried);
      EXPECT_EQ(asked, c.tried);
    } else {
      ASSERT_TRUE(meant.has_value());
      EXPECT_EQ(*meant, c.meant);
      // Nothing after the reading that fits is looked at.
      EXPECT_EQ(asked.back(), c.meant);
    }
  }
}

TEST(PromptAnswerTest, WithoutAHomeFolderATildeIsTakenAsWritten) {
  const std::expected<std::string, std::vector<std::string>> meant = path_meant(
      "~/Games ", [](const std::string&) { return false; }, std::nullopt);
  ASSERT_FALSE(meant.has_value());
  EXPECT_EQ(meant.error(), (std::vector<std::string>{"~/Games ", "~/Games"}));
}

TEST(PromptAnswerTest, OnWindowsATildeBeforeABackslashIsTheHomeFolderToo) {
  const std::expected<std::string, std::vector<std::string>> meant = path_meant(
      "~\\Games", [](const std::string& path) { return path == "C:\\Users\\me\\Games"; },
      std::string("C:\\Users\\me"));
  EXPECT_EQ(meant.has_value(), kNativePathStyle == PathStyle::Windows);
}

TEST(PromptAnswerTest, TheMessageQuotesEveryTextTriedSoThatABlankAtItsEndShows) {
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"/x"}), "the Pelta folder '/x' does not exist");
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"/x ", "/x"}),
            "the Pelta folder '/x ' does not exist, nor does '/x'");
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"'~/x' ", "'~/x'", "~/x", "/home/me/x"}),
            "the Pelta folder ''~/x' ' does not exist, nor do ''~/x'', '~/x' and '/home/me/x'");
  EXPECT_EQ(nothing_named_text("the Pelta folder", {"/x\xff\t", "/x\xff"}),
            "the Pelta folder '/x\\xFF\\x09' does not exist, nor does '/x\\xFF'");
}

}  // namespace
}  // namespace pelta
