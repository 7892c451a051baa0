// The interactive run with answers as players paste them (a file:// URI, blanks escaped for a
// shell, a blank before the path, $HOME), an answer that names a file instead of the Pelta folder,
// and the empty database a run creates for a mistyped name: it goes when the run fails, with the
// backup made of it and also for a URI answer, but not while another program has it open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fifo.hpp"
#endif
#include "program.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";
constexpr const char* kPrompts = "select your pelta root\nselect your new db\n";

// A Pelta folder below a folder whose name has a space, and a Velune database with a row.
struct Folder {
  TempDir dir;
  std::string root = dir.str() + "/My Games/Pelta";
  std::string db = dir.str() + "/velune.db";
  Folder() {
    dir.write("My Games/Pelta/songs/p/s/normal.ptc", "chart");
    dir.write("My Games/Pelta/score/p/s/normal.pts", std::string(kGood) + kGood);
    make_velune_db(db);
    exec_sql(db, "INSERT INTO Scores(score) VALUES(1)");
  }
  std::string at(std::string_view relative) const {
    return dir.str() + "/" + std::string(relative);
  }
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = entry.path().lexically_relative(dir.path()).generic_string();
      all[name] = name == "velune.db" || !entry.is_regular_file() ? "" : read_file(entry.path());
    }
    return all;
  }
};

// path as a file:// URI: every byte but the unreserved ones and the separators percent-encoded;
// on Windows "file:///C:/...".
std::string file_uri(const std::string& path) {
  std::string uri = "file://";
#ifdef _WIN32
  uri += '/';
#endif
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
        c == ':') {
      uri += c;
    } else if (c == '\\') {
      uri += '/';
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xf];
    }
  }
  return uri;
}

TEST(PastedFolderTest, UrisEscapesLeadingBlanksAndHomeVariablesImportAsThePathTheyName) {
  struct Case {
    std::string what;
    std::string root;  // {dir} stands for the folder
    bool posix_only = false;
  };
  std::vector<Case> cases = {
      {"a blank before the path", " {dir}/My Games/Pelta"},
      {"blanks around it, quoted", " \t'{dir}/My Games/Pelta' "},
      {"a file URI", "{uri}"},
      {"a file URI in quotes with a blank after it", "\"{uri}\" "},
      {"blanks escaped for a shell", "{dir}/My\\ Games/Pelta", true},
      {"$HOME", "$HOME/My Games/Pelta", true},
      {"${HOME}, with an escaped blank", "${HOME}/My\\ Games/Pelta", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.posix_only) continue;
#endif
    Folder s;
    std::string root = c.root;
    if (const std::size_t at = root.find("{dir}"); at != std::string::npos)
      root.replace(at, 5, s.dir.str());
    if (const std::size_t at = root.find("{uri}"); at != std::string::npos)
      root.replace(at, 5, file_uri(s.root));
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = run_program({.input = answers(root, s.db), .env = {{"HOME", s.dir.str()}}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Transcript t = split_transcript(r.out);
    EXPECT_EQ(t.before, kPrompts);
    EXPECT_EQ(t.after, closing_texts({}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(score_rows(s.db).size(), 3u);
    EXPECT_EQ(s.entries(), before) << "a file was made";
  }
}

// A chart or score file pasted for the Pelta folder would import nothing and say "Done": the run
// ends naming it, before the database is asked for. A plain name of no folder at all still ends
// with "Done", as it always has.
TEST(PastedFolderTest, AnAnswerThatNamesAFileEndsTheRunNamingIt) {
  Folder s;
  const std::map<std::string, std::string> before = s.entries();
  const std::string chart = s.root + "/songs/p/s/normal.ptc";
  const std::string score = s.root + "/score/p/s/normal.pts";
  for (const auto& [answer, file] :
       {std::pair{"'" + chart + "'", chart}, {score, score}, {" " + score, score}}) {
    SCOPED_TRACE(answer);
    ProgramResult r = run_program({.input = answers(answer, s.db)});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, "select your pelta root\n");
    EXPECT_EQ(r.first_err_line().substr(0, r.first_err_line().rfind("', src/import_run.cpp:")),
              "thread 'main' panicked at 'the answer '" + file +
                  "' names a file, not a folder: choose the Pelta folder, the one that holds "
                  "'score' and 'songs'");
    EXPECT_EQ(s.entries(), before);
  }
  ProgramResult r = run_program({.input = answers(s.at("no such folder"), s.db)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(split_transcript(r.out).after, closing_texts({}));
  EXPECT_EQ(score_rows(s.db).size(), 1u);
}

// A mistyped database name makes an empty database, and the run fails at its first row: the file
// goes again, and so does the backup made of it (named or dated), which held nothing either; a
// URI that makes the file goes the same way.
TEST(CreatedDatabaseTest, TheEmptyDatabaseGoesWithItsBackupAndForAUriToo) {
  struct Case {
    std::string what;
    std::string db;  // the answer; {dir} stands for the folder
    std::vector<std::string> args;
    std::string backup;  // the backup's name, when one is made; {dated} for a dated one
  };
  const std::vector<Case> cases = {
      {"a dated backup", "{dir}/new.db", {"--backup"}, "{dated}"},
      {"a named backup", "{dir}/new.db", {"--backup={dir}/copy.db"}, "{dir}/copy.db"},
      {"a URI that may create", "file:new.db?mode=rwc", {}, ""},
      {"a URI that may create, among other parameters",
       "file:new.db?cache=private&mode=rwc",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder s;
    const auto expand = [&](std::string text) {
      if (const std::size_t at = text.find("{dir}"); at != std::string::npos)
        text.replace(at, 5, s.dir.str());
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = run_program(
        {.args = args, .input = answers(s.root, expand(c.db)), .working_dir = s.dir.str()});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_THAT(r.first_err_line(), HasSubstr("no such table: Scores"));
    EXPECT_EQ(s.entries(), before) << r.out << r.err;
    if (c.backup.empty()) continue;
    std::smatch made;
    ASSERT_TRUE(std::regex_search(r.out, made, std::regex("Backed up the database to (.*)\n")));
    if (c.backup == "{dated}") {
      EXPECT_TRUE(std::regex_search(made[1].str(), std::regex(R"(new\.backup-\d{8}T\d{6}Z\.db$)")))
          << made[1];
    } else {
      EXPECT_EQ(made[1].str(), expand(c.backup));
    }
    EXPECT_THAT(r.err, HasSubstr("\nThe backup " + made[1].str() +
                                 " of the empty database that this run created is removed with "
                                 "it\n"));
  }
}

#ifndef _WIN32
// Velune may open the new file while the run goes on: removed then, Velune's first commit would go
// into a file that no longer has a name. So it stays, with its backup, and the run says why. The
// run waits at its chart (a fifo) until the test has the new database open.
TEST(CreatedDatabaseTest, AnEmptyDatabaseAnotherProgramHasOpenStays) {
  using std::chrono::steady_clock;
  Folder s;
  const std::string chart = s.root + "/songs/p/s/normal.ptc";
  fs::remove(chart);
  ASSERT_EQ(mkfifo(chart.c_str(), 0644), 0) << std::strerror(errno);
  const std::string db = s.at("new.db");
  int other = -1;
  std::thread velune([&] {
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(db) && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other = open(db.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(other, 0) << "the run never created " << db;
    EXPECT_TRUE(feed_fifo(chart, "chart", deadline)) << "the run never read its chart";
  });
  ProgramResult r = run_program({.args = {"--backup"}, .input = answers(s.root, db)});
  velune.join();
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_THAT(r.first_err_line(), HasSubstr("no such table: Scores"));
  EXPECT_THAT(r.err, HasSubstr("\nThe empty database " + db +
                               " that this run created is left: another program has it open\n"));
  EXPECT_TRUE(fs::exists(db));
  std::smatch made;
  ASSERT_TRUE(std::regex_search(r.out, made, std::regex("Backed up the database to (.*)\n")));
  EXPECT_TRUE(fs::exists(made[1].str()));
  if (other >= 0) close(other);
}
#endif

}  // namespace
}  // namespace pelta::test
