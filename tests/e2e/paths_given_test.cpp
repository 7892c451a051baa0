// Paths as players type or paste them and scripts pass them, end to end: a report that is a link
// or a stream, a database named as a URI or a folder, prompt answers with quotes, a blank or "~/".
// Each must do what it says: write or open the file it names, or end before anything is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <ranges>
#include <regex>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fault_injection.hpp"
#endif
#include "path_components.hpp"
#include "pelta_tree.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"
#include "utf8.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";
constexpr const char* kPrompts = "select your pelta root\nselect your new db\n";
constexpr const char* kClosing = "Done\nThe importer was unable to open the following charts:\n";
constexpr const char* kHeader =
    "score_path,chart_path,chart_hash,timestamp,rows_inserted,rows_skipped,outcome,error\r\n";

// A Pelta folder with one score file of two rows and a Velune database with one row of its own.
struct Folder {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/velune.db";
  Folder() {
    dir.write("pelta/songs/p/s/normal.ptc", "chart");
    dir.write("pelta/score/p/s/normal.pts", std::string(kGood) + kGood);
    make_velune_db(db);
    exec_sql(db, "INSERT INTO Scores(score) VALUES(1)");
  }
  std::string at(std::string_view relative) const {
    return dir.str() + "/" + std::string(relative);
  }
  // Every entry below the folder: a file with its bytes, a link with its target, a folder; the
  // database by name only (tests count its rows).
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path())) {
      // Not fs::relative, which would name a link by where it leads.
      const std::string name = entry.path().lexically_relative(dir.path()).generic_string();
      if (name == "velune.db")
        all[name] = "(database)";
      else if (entry.is_symlink())
        all[name] = "-> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file())
        all[name] = read_file(entry.path());
      else
        all[name] = entry.is_directory() ? "(folder)" : "(other)";
    }
    return all;
  }
  // Runs the scripted import with more arguments, from the folder; more may name another --pelta
  // or --db.
  ProgramResult run(std::vector<std::string> more, ProgramRun settings = {}) const {
    std::vector<std::string> args = {"--no-wait", "--quiet"};
    if (std::ranges::find(more, "--pelta") == more.end())
      args.insert(args.end(), {"--pelta", root});
    if (std::ranges::find(more, "--db") == more.end()) args.insert(args.end(), {"--db", db});
    args.insert(args.end(), more.begin(), more.end());
    settings.args = args;
    if (settings.working_dir.empty()) settings.working_dir = dir.str();
    return run_program(settings);
  }
};

// The report of one import of the folder's score file, after its header.
bool is_report_of_one_import(const std::string& csv) {
  return csv.starts_with(kHeader) &&
         csv.find(native("/score/p/s/normal.pts,")) != std::string::npos &&
         csv.ends_with(",2,0,imported,\r\n");
}

// A report that is a link: the CSV goes to the file at the end of the link, which every guard
// judges, and the link stays a link.
TEST(ReportPathTest, ALinkedReportIsWrittenToTheFileItNamesAndTheLinkStays) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string written;                                     // the file that gets the CSV
    bool relative = false;  // relative link targets: not made under Wine
  };
  const std::vector<Case> cases = {
      {"to a file in another folder", {{"r.csv", "{dir}/out/real.csv"}}, "out/real.csv"},
      {"to a link to a file",
       {{"r.csv", "{dir}/r2.csv"}, {"r2.csv", "{dir}/out/real.csv"}},
       "out/real.csv"},
      {"relative, read from the link's folder",
       {{"links/r.csv", "../out/real.csv"}},
       "out/real.csv",
       true},
      {"to a file that is not there yet", {{"r.csv", "{dir}/out/new.csv"}}, "out/new.csv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.relative) continue;
#endif
    Folder s;
    s.dir.write("out/real.csv", "an older report");
    s.dir.mkdir("links");
    bool made = true;
    // The last link first: under Wine a link is made only to something that is there.
    for (const auto& [link, target] : std::views::reverse(c.links)) {
      std::string to = target;
      if (to.starts_with("{dir}/")) to = s.at(to.substr(6));
      made = made && make_symlink(to, s.at(link));
    }
    if (!made) GTEST_SKIP() << "this system cannot make links here";
    std::map<std::string, std::string> expected = s.entries();
    const std::string report = s.at(c.links.front().first);
    ProgramResult r = s.run({"--report", report});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(is_report_of_one_import(read_file(s.at(c.written)))) << read_file(s.at(c.written));
    // Nothing else changed but the database: the links are links to what they were (Wine's
    // links, made on the Unix side, look like files to the test there, which reads through
    // them), and no temporary file is left anywhere.
    std::map<std::string, std::string> after = s.entries();
    expected[c.written] = after[c.written];
    for (const auto& [link, target] : c.links) {
#ifndef _WIN32
      EXPECT_TRUE(fs::is_symlink(s.at(link))) << link;
#endif
      expected.erase(link);
      after.erase(link);
    }
    EXPECT_EQ(after, expected);
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
}

// The guards judge the file a link names: a link to the database, to its log or to another
// database is refused before anything is written, as the file itself would be.
TEST(ReportPathTest, TheGuardsJudgeTheFileALinkedReportNames) {
  struct Case {
    std::string what;
    std::string target;  // below the folder
    std::string message;
    bool there = true;  // a link to nothing: not made under Wine
  };
  const std::vector<Case> cases = {
      {"the database", "velune.db", "is the same file as the database '{db}'"},
      {"its -wal file, not there", "velune.db-wal",
       "is the same file as the database's -wal file '{db}-wal'", false},
      {"another database", "other.sqlite", "is an SQLite database, which a report never replaces"},
      {"a file in a folder that is not there", "missing/r.csv", "does not exist", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (!c.there) continue;
#endif
    Folder s;
    make_velune_db(s.at("other.sqlite"));
    if (!make_symlink(s.at(c.target), s.at("r.csv")))
      GTEST_SKIP() << "this system cannot make links here";
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = s.run({"--report", s.at("r.csv")});
    EXPECT_EQ(r.exit_status, 2);
    std::string message = c.message;
    if (const std::size_t at = message.find("{db}"); at != std::string::npos)
      message.replace(at, 4, s.db);
    EXPECT_THAT(r.err, StartsWith("pelta2velune: "));
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_EQ(s.entries(), before);
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }
}

// The database is the file SQLite opens, also for a name in SQLite's URI form: the guards and the
// existence check judge that file, not a file named by the URI's text, and the default backup
// lies beside it.
TEST(DatabasePathTest, ADatabaseNamedAsAUriIsJudgedAsTheFileSqliteOpens) {
  {
    Folder s;
    ProgramResult r = s.run({"--db", "file:velune.db"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the report is the database", {"--report", "velune.db"}, "is the same file as the database"},
      {"the report is its log", {"--report", "velune.db-wal"}, "the database's -wal file"},
      {"the backup is its journal", {"--backup=velune.db-journal"}, "the database's -journal file"},
      {"the backup is the database", {"--backup=./velune.db"}, "is the same file as the database"},
      {"the file named is not there", {"--db", "file:typo.db"}, "does not exist"},
      {"the URI names no file", {"--db", "file::memory:"}, "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder s;
    std::vector<std::string> args = {"--db", "file:velune.db"};
    if (c.args.front() == "--db") args.clear();
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = s.run(args);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(s.entries(), before);
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }

  // The default backup is named after the file, not after the URI's text.
  Folder s;
  ProgramResult r = s.run({"--db", "file:velune.db?cache=private", "--backup"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> backups;
  std::size_t entries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(s.dir.path())) {
    ++entries;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(velune\.backup-\d{8}T\d{6}Z\.db)")))
      backups.push_back(name);
  }
  EXPECT_EQ(entries, 3u);  // pelta, velune.db and the backup
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(score_rows(s.dir.str() + "/" + backups.front()).size(), 1u);
  EXPECT_EQ(score_rows(s.db).size(), 3u);
}

#ifndef _WIN32
// A file literally named like the URI is not the database: a report that would replace the file
// SQLite opens is refused even then.
TEST(DatabasePathTest, AFileNamedLikeTheUriIsNotTheDatabase) {
  Folder s;
  make_velune_db(s.at("file:velune.db"));
  const std::map<std::string, std::string> before = s.entries();
  ProgramResult r = s.run({"--db", "file:velune.db", "--report", "velune.db"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the report 'velune.db' is the same file as the database '" +
                       s.db + "'\n");
  EXPECT_EQ(s.entries(), before);

  fs::remove(s.db);
  r = s.run({"--db", "file:velune.db"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the database 'file:velune.db' (SQLite opens '" + s.db +
                       "' for it) does not exist (a database named with --db is never created)\n");
}
#endif

TEST(DatabasePathTest, ADatabaseThatIsAFolderIsAWrongCommandLine) {
  Folder s;
  const std::string folder = s.dir.mkdir("velune");
  const std::map<std::string, std::string> before = s.entries();
  ProgramResult r = s.run({"--db", folder});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "pelta2velune: the database '" + folder + "' is a folder: name the database file\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(s.entries(), before);
  EXPECT_EQ(score_rows(s.db).size(), 1u);
}

// The super-journal guard compares the folder as a file: through a linked folder, the report
// still lies in the database's folder.
TEST(DatabasePathTest, ASuperJournalNameThroughALinkedFolderIsStillRefused) {
  Folder s;
  if (!make_symlink(s.dir.path(), s.at("linked"))) GTEST_SKIP() << "no links here";
  const std::map<std::string, std::string> before = s.entries();
  for (const std::string& report : {s.at("velune.db-mj1A2B3C4D"), s.at("linked/velune.db-mj7")}) {
    SCOPED_TRACE(report);
    ProgramResult r = s.run({"--report", report});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr("is named as a super-journal of the database"));
    EXPECT_EQ(s.entries(), before);
  }
}

#ifdef _WIN32
// Windows' own programs drop a dot or a space at the end of a name: "del velune.db." deletes
// velune.db. A report or a backup is never named so; nothing is made.
TEST(WindowsNamesTest, AReportOrBackupWhoseNameEndsWithADotOrASpaceIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--report", "velune.db."}, "'velune.db.' cannot be used: its name ends with a dot"},
      {{"--backup=velune.db-wal."}, "'velune.db-wal.' cannot be used: its name ends with a dot"},
      {{"--report", "velune.db-journal "},
       "'velune.db-journal ' cannot be used: its name ends with a space"},
      {{"--report", "r.csv . "}, "its name ends with a space"},
      {{"--backup=b.db.", "--report", "r.csv"}, "its name ends with a dot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Folder s;
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = s.run(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("Windows' own programs take such a name for another file"));
    EXPECT_EQ(s.entries(), before);
  }
}
#endif

#ifndef _WIN32
// Runs the program as nobody (root writes into any folder whatever its mode); the folder and
// everything in it then belong to nobody. Empty when root is not running the tests.
std::vector<std::string> as_nobody(const Folder& s) {
  if (geteuid() != 0) return {};
  std::vector<std::string> launcher = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "--"};
  fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  bool owned = chown(s.dir.path().c_str(), 65534, 65534) == 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(s.dir.path()))
    owned = lchown(entry.path().c_str(), 65534, 65534) == 0 && owned;
  EXPECT_TRUE(owned) << "the folder could not be given to nobody";
  return launcher;
}

// True when the program can be run with launcher (as nobody, the built program must be within
// nobody's reach).
bool runs_with(const std::vector<std::string>& launcher) {
  return launcher.empty() || run_program({.input = "\n", .launcher = launcher}).exit_status == 101;
}

// Where the CSV really goes is checked before anything is opened: a link in a folder the run
// cannot write leads to a file it can, which is written; a link to a file in a folder it cannot
// write ends the run before the import.
TEST(ReportPathTest, TheFolderThatMustTakeTheReportIsTheOneAtTheEndOfTheLink) {
  Folder s;
  s.dir.write("w/r.csv", "an older report");
  s.dir.mkdir("ro");
  s.dir.mkdir("w2");
  ASSERT_TRUE(make_symlink(s.at("w/r.csv"), s.at("ro/r.csv")));
  ASSERT_TRUE(make_symlink(s.at("ro/new.csv"), s.at("w2/r.csv")));
  const std::vector<std::string> launcher = as_nobody(s);
  fs::permissions(s.at("ro"), fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  if (!runs_with(launcher)) GTEST_SKIP() << "the program cannot be run as nobody here";

  ProgramResult r = s.run({"--report", s.at("ro/r.csv")}, {.launcher = launcher});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(is_report_of_one_import(read_file(s.at("w/r.csv"))));
  EXPECT_TRUE(fs::is_symlink(s.at("ro/r.csv")));
  EXPECT_EQ(score_rows(s.db).size(), 3u);

  r = s.run({"--report", s.at("w2/r.csv")}, {.launcher = launcher});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: no file can be created beside the report '" + s.at("w2/r.csv") +
                       "' (written to '" + s.at("ro/new.csv") +
                       "'): Permission denied (os error 13)\n");
  EXPECT_EQ(score_rows(s.db).size(), 3u);
}

// A report that is no regular file is never read and is written straight into: standard output
// (a pipe here), a device, a fifo. Each wait for the fifo is tied to the run's own progress.
TEST(ReportPathTest, AStreamIsNeverReadAndIsWrittenStraightInto) {
  {
    SCOPED_TRACE("/dev/stdout, a pipe");
    Folder s;
    ProgramResult r = s.run({"--report", "/dev/stdout"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_THAT(r.out, StartsWith(kClosing));
    EXPECT_TRUE(is_report_of_one_import(r.out.substr(std::string(kClosing).size()))) << r.out;
  }
  {
    // Standard output redirected to a file: the CSV follows what the run printed there, and the
    // file stays the one the shell opened.
    SCOPED_TRACE("/dev/stdout, a file");
    Folder s;
    const std::string out = s.at("out.txt");
    ProgramResult r = s.run({"--report", "/dev/stdout"},
                            {.stdout_mode = ProgramRun::Stdout::File, .stdout_path = out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string printed = read_file(out);
    ASSERT_THAT(printed, StartsWith(kClosing));
    EXPECT_TRUE(is_report_of_one_import(printed.substr(std::string(kClosing).size()))) << printed;
  }
  {
    // Run as nobody, who cannot make a file in /dev: nothing is made beside a device.
    SCOPED_TRACE("/dev/null");
    Folder s;
    const std::vector<std::string> launcher = as_nobody(s);
    if (!runs_with(launcher)) GTEST_SKIP() << "the program cannot be run as nobody here";
    ProgramResult r = s.run({"--report", "/dev/null"}, {.launcher = launcher});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
  {
    SCOPED_TRACE("a fifo that nobody reads until the import is done");
    Folder s;
    const std::string fifo = s.at("r.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::map<std::string, std::string> before = s.entries();
    int reader = -1;
    std::size_t rows_when_done = 0;
    // Once the run has said "Done" and listed the charts, every row is in: only then is the
    // fifo opened for reading, which lets the program's write go on.
    ProgramResult r = s.run({"--report", fifo}, {.kill_when = [&](const ProgramResult& so_far) {
                              if (reader < 0 && so_far.out == kClosing) {
                                rows_when_done = score_rows(s.db).size();
                                reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                              }
                              return false;
                            }});
    ASSERT_GE(reader, 0) << r.out << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(rows_when_done, 3u);
    // The program has ended: everything it wrote waits in the fifo.
    std::string csv;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
      csv.append(buffer, static_cast<std::size_t>(n));
    close(reader);
    EXPECT_TRUE(is_report_of_one_import(csv)) << csv;
    EXPECT_EQ(s.entries(), before) << "something was made beside the fifo";
  }
}

// Writing the report fails after every row is in: the advice must not lead to a second import
// that puts the rows in twice. A dry run has written nothing and keeps the usual advice.
TEST(ReportPathTest, AdviceAfterTheRowsAreInNeverLeadsToAPlainSecondImport) {
  if (!kPreloadWorks) GTEST_SKIP() << "the fault injector is not used under the sanitizers";
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, {"--atomic"}, {"--dry-run"}}) {
    const bool dry = !more.empty() && more.front() == "--dry-run";
    SCOPED_TRACE(more.empty() ? "plain" : more.front());
    Folder s;
    std::vector<std::string> args = {"--report", s.at("r.csv")};
    args.insert(args.end(), more.begin(), more.end());
    ProgramResult r =
        s.run(args, {.env = fault_environment(
                         {.calls = "rename", .paths = {"/r.csv"}, .nth = 1, .error = EACCES})});
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_THAT(r.first_err_line(), HasSubstr("failed writing the report to " + s.at("r.csv")));
    const std::string note = r.err.substr(r.err.find('\n') + 1);
    if (dry) {
      EXPECT_THAT(note, StartsWith("note: check its permissions and run again;"));
    } else {
      EXPECT_THAT(note, StartsWith("note: every row of this import is in the database; for the "
                                   "report, run again with --skip-existing, which adds no row "
                                   "twice;"));
      EXPECT_EQ(score_rows(s.db).size(), 3u);
    }
  }
}

// The report is UTF-8 also when the Pelta folder's name is not: such bytes are written as \xNN.
TEST(ReportPathTest, TheReportIsUtf8WhatTheFolderNamesHold) {
  Folder s;
  const std::string root = s.at("pelta\xff");
  fs::rename(s.root, root);
  ProgramResult r = s.run({"--pelta", root, "--report", s.at("r.csv")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string csv = read_file(s.at("r.csv"));
  EXPECT_TRUE(is_valid_utf8(csv));
  EXPECT_THAT(csv, HasSubstr("\r\n" + s.at("pelta\\xFF/score/p/s/normal.pts,") + s.at("pelta") +
                             "\\xFF/songs/p/s/normal.ptc,"));
}
#endif

// What a player pastes at a prompt: quoted, with a blank after it, "~/" for the home folder. The
// run imports as from the plain path, with the interactive run's own texts, and makes nothing
// else; the path as typed wins whenever it names something.
TEST(PromptAnswerTest, PastedAnswersImportAsThePathTheyName) {
  struct Case {
    std::string what;
    std::string root;  // {dir} is the folder
    std::string db;
    bool posix_only = false;  // the home folder as $HOME; a name ending with a space
  };
  const std::vector<Case> cases = {
      {"single quotes", "'{dir}/pelta'", "'{dir}/velune.db'"},
      {"double quotes and a space", "\"{dir}/pelta\" ", "\"{dir}/velune.db\""},
      {"trailing blanks", "{dir}/pelta  ", "{dir}/velune.db \t"},
      {"the home folder", "~/pelta", "'~/velune.db' ", true},
      {"a URI", "{dir}/pelta", "file:velune.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.posix_only) continue;
#endif
    Folder s;
    const auto expand = [&](std::string text) {
      if (const std::size_t at = text.find("{dir}"); at != std::string::npos)
        text.replace(at, 5, s.dir.str());
      return text;
    };
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = run_program({.input = answers(expand(c.root), expand(c.db)),
                                   .env = {{"HOME", s.dir.str()}},
                                   .working_dir = s.dir.str()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Transcript t = split_transcript(r.out);
    EXPECT_EQ(t.before, kPrompts);
    EXPECT_EQ(t.after, closing_texts({}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(score_rows(s.db).size(), 3u);
    EXPECT_EQ(s.entries(), before) << "a file was made";
  }
}

#ifndef _WIN32
TEST(PromptAnswerTest, TheAnswerAsTypedWinsWhenItNamesSomething) {
  Folder s;
  // A folder whose name ends with a space beside the one without: the one typed is imported.
  const std::string spaced = s.at("pelta ");
  s.dir.write("pelta /songs/p/s/normal.ptc", "chart");
  s.dir.write("pelta /score/p/s/normal.pts", kGood);
  ProgramResult r = run_program({.input = answers(spaced, s.db)});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(score_rows(s.db).size(), 2u);
}
#endif

// A pasted Pelta folder that names nothing however it is read ends the run before the database
// is asked for, naming what was tried: never "Done" with nothing imported.
TEST(PromptAnswerTest, APastedFolderThatNamesNothingEndsTheRunNamingWhatWasTried) {
  Folder s;
  const std::string missing = s.at("Pelta library");  // the folder is "pelta"
  const std::map<std::string, std::string> before = s.entries();
  ProgramResult r = run_program({.input = answers("'" + missing + "' ", s.db)});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "select your pelta root\n");
  EXPECT_EQ(r.first_err_line().substr(0, r.first_err_line().rfind("', src/import_run.cpp:")),
            "thread 'main' panicked at 'the Pelta folder ''" + missing +
                "' ' does not exist, nor do ''" + missing + "'' and '" + missing + "'");
  EXPECT_EQ(s.entries(), before);
}

// The database a run creates where its path named nothing: removed again when the run fails
// while it holds nothing, kept when the run completes (as the interactive run always kept it).
// What was there before the run is never removed, whatever the run did. Random libraries (with
// rows, with only missing charts, with no score file) in every state of the path.
TEST(PromptAnswerTest, ADatabaseTheRunCreatedIsRemovedOnlyWhenTheRunFailedAndItIsEmpty) {
  enum class State { Absent, EmptyFile, Database, TextFile };
  std::mt19937 random(20261216);
  // Every state of the path against every kind of library (with rows, with all charts missing,
  // without score files), twice, each time with another random library and spelling.
  for (int round = 0; round < 24; ++round) {
    TempDir dir;
    const State state = static_cast<State>(round % 4);
    const int library = round / 4 % 3;
    // The name ends with a space, and nothing else fits it. Not on Windows, where the test's own
    // file functions would drop the space.
    const bool spaced = random() % 2 == 0 && kNativePathStyle == PathStyle::Posix;
    PeltaTree tree;
    if (library == 2) {
      dir.mkdir("pelta/score");
    } else {
      tree = make_pelta_tree(dir.str() + "/pelta", {.score_files = 1 + random() % 4,
                                                    .seed = random(),
                                                    .missing_charts = library == 1 ? 1.0 : 0.0,
                                                    .min_chart_bytes = 16,
                                                    .max_chart_bytes = 64});
    }
    const std::string db = dir.str() + (spaced ? "/new.db " : "/new.db");
    if (state == State::EmptyFile) write_file(db, "");
    if (state == State::TextFile) write_file(db, "not a database\n");
    if (state == State::Database) make_velune_db(db);
    const bool existed = state != State::Absent;
    const std::string bytes_before = existed ? read_file(db) : "";
    SCOPED_TRACE("round " + std::to_string(round) + ", state " +
                 std::to_string(static_cast<int>(state)) + ", rows " +
                 std::to_string(tree.imported_rows) + (spaced ? ", spaced" : ""));

    ProgramResult r = run_program({.input = answers(dir.str() + "/pelta", db)});
    // Only a database with Scores takes rows; any other run with a row to insert fails.
    const bool completes = state == State::Database || tree.imported_rows == 0;
    EXPECT_EQ(r.exit_status, completes ? 0 : 101) << r.err;
    if (existed) {
      ASSERT_TRUE(fs::exists(db)) << "a file that was there before the run is gone";
      if (state != State::Database) {
        EXPECT_EQ(read_file(db), bytes_before);
      } else {
        EXPECT_EQ(score_rows(db).size(), tree.imported_rows);
      }
    } else {
      EXPECT_EQ(fs::exists(db), completes);
    }
    if (!completes && spaced) {
      EXPECT_THAT(r.err, HasSubstr("note: in the database '" + db + "';"));
    }
  }
}

}  // namespace
}  // namespace pelta::test
