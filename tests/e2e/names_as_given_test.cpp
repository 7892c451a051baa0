// Every database, backup and report name does exactly what it says, end to end: only --db is read
// as SQLite's URI, and only with parameters that leave locking alone; a report named after a
// descriptor or standard output's own file is written into it in order, never replaced; whatever
// can be known before the import (a socket, a fifo, a sticky folder, a name too long, a database
// that cannot be written) ends the run before it, the dry run included; and a failure after the
// rows are in says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "program.hpp"
#include "temp_dir.hpp"
#include "velune_db.hpp"

namespace pelta::test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kGood = "normal,normal,normal,on,on,on=100,0,0,50\n";
constexpr const char* kClosing = "Done\nThe importer was unable to open the following charts:\n";
constexpr const char* kHeader =
    "score_path,chart_path,chart_hash,timestamp,rows_inserted,rows_skipped,outcome,error\r\n";
constexpr const char* kImportedNote =
    " (after the import: every row of this import is in the database)";

// A Pelta folder with one score file of two rows and a Velune database with one row of its own.
struct Folder {
  TempDir dir;
  std::string root = dir.str() + "/pelta";
  std::string db = dir.str() + "/v.db";
  Folder() {
    dir.write("pelta/songs/p/s/normal.ptc", "chart");
    dir.write("pelta/score/p/s/normal.pts", std::string(kGood) + kGood);
    make_velune_db(db);
    exec_sql(db, "INSERT INTO Scores(score) VALUES(1)");
  }
  std::string at(std::string_view relative) const {
    return dir.str() + "/" + std::string(relative);
  }
  // Every entry below the folder but the Pelta folder, with a file's bytes (the database by
  // name only: tests count its rows).
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "pelta") continue;
      if (name == "v.db")
        all[name] = "(database)";
      else if (entry.is_regular_file())
        all[name] = read_file(entry.path());
      else
        all[name] = entry.is_directory() ? "(folder)" : "(other)";
    }
    return all;
  }
  // The scripted import with more arguments, from the folder; more may name another --db.
  ProgramResult run(std::vector<std::string> more, ProgramRun settings = {}) const {
    std::vector<std::string> args = {"--no-wait", "--quiet", "--pelta", root};
    if (std::ranges::find(more, "--db") == more.end()) args.insert(args.end(), {"--db", db});
    args.insert(args.end(), more.begin(), more.end());
    settings.args = args;
    if (settings.working_dir.empty()) settings.working_dir = dir.str();
    return run_program(settings);
  }
};

// The report of one import of the folder's score file.
bool is_report_of_one_import(std::string_view csv) {
  return csv.starts_with(kHeader) && csv.find("normal.pts,") != std::string_view::npos &&
         csv.ends_with(",2,0,imported,\r\n") && csv.find(kHeader, 1) == std::string_view::npos;
}

// The database's URI may set how this connection opens the file (mode, cache), never how it is
// locked or reached: any such parameter, and any SQLite does not know, is a wrong command line
// that names it, in a dry run too; nothing is opened.
TEST(DatabaseUriTest, AParameterThatChangesLockingIsAWrongCommandLine) {
  for (const std::string parameter : {"nolock=1", "vfs=unix-none", "vfs=unix-dotfile",
                                      "immutable=1", "psow=0", "modeof=v.db", "x=1", "NOLOCK=1"}) {
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(parameter + (dry ? ", dry run" : ""));
      Folder s;
      const std::map<std::string, std::string> before = s.entries();
      const std::string uri = "file:v.db?mode=rw&" + parameter;
      std::vector<std::string> args = {"--db", uri};
      if (dry) args.push_back("--dry-run");
      ProgramResult r = s.run(args);
      EXPECT_EQ(r.exit_status, 2);
      const std::string name = parameter.substr(0, parameter.find('='));
      EXPECT_THAT(r.err, StartsWith("pelta2velune: the database '" + uri +
                                    "' sets the URI parameter '" + name + "', which "));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(s.entries(), before);
      EXPECT_EQ(score_rows(s.db).size(), 1u);
    }
  }
}

// The modes are judged as SQLite opens them: rw imports (and its dry run reads) as the plain name
// does; ro cannot take the rows, which the real run says before anything is opened and the dry run
// lists as a problem; rwc asks for a database that --db never creates.
TEST(DatabaseUriTest, TheModeIsJudgedAsSqliteOpensIt) {
  {
    Folder s;
    ProgramResult dry = s.run({"--db", "file:v.db?mode=rw", "--dry-run"});
    EXPECT_EQ(dry.exit_status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("No problems found: the import would complete."));
    ProgramResult r = s.run({"--db", "file:v.db?mode=rw&cache=private"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
  {
    Folder s;
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = s.run({"--db", "file:v.db?mode=ro"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              "pelta2velune: the database 'file:v.db?mode=ro' is opened read-only by its URI "
              "(mode=ro), and the import writes to it\n");
    ProgramResult dry = s.run({"--db", "file:v.db?mode=ro", "--dry-run"});
    EXPECT_EQ(dry.exit_status, 1) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("\nfile:v.db?mode=ro: the database is opened read-only by its "
                                   "URI (mode=ro), and the import writes to it\n"));
    EXPECT_THAT(dry.out, Not(HasSubstr("No problems found")));
    EXPECT_EQ(s.entries(), before);
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }
  {
    Folder s;
    ProgramResult r = s.run({"--db", "file:v.db?mode=rwc"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr("(mode=rwc), and a database named with --db is never created"));
  }
}

// A dry run leaves no file beside a database in WAL mode that it did not find there: it closes
// the database as the last connection to it does. A database it finds open keeps its log.
TEST(DatabaseUriTest, ADryRunLeavesNoLogBesideAWalDatabase) {
  Folder s;
  exec_sql(s.db, "PRAGMA journal_mode=WAL");
  ASSERT_FALSE(fs::exists(s.db + "-wal"));
  const std::map<std::string, std::string> before = s.entries();
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{"--dry-run"},
        {"--dry-run", "--skip-existing"},
        {"--dry-run", "--skip-existing", "--remove-duplicates"}}) {
    SCOPED_TRACE(more.back());
    ProgramResult r = s.run(more);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("No problems found: the import would complete."));
    EXPECT_EQ(s.entries(), before);
  }
  // Velune has it open: its log and index stay, and hold what they held.
  sqlite3* velune = nullptr;
  ASSERT_EQ(sqlite3_open(s.db.c_str(), &velune), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(velune, "INSERT INTO Scores(score) VALUES(2)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(s.db + "-wal"));
  ProgramResult r = s.run({"--dry-run", "--skip-existing"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Rows to insert:"));
  EXPECT_TRUE(fs::exists(s.db + "-wal"));
  EXPECT_TRUE(fs::exists(s.db + "-shm"));
  sqlite3_close(velune);
  EXPECT_EQ(score_rows(s.db).size(), 2u);
}

#ifndef _WIN32
// Only --db is read as a URI: a backup whose name starts with "file:" is the file of that name,
// never the file the text would name as a URI (keep.db stays as it was, and with
// --remove-duplicates the backup made first is real); a backup named as the database's own file
// is refused.
TEST(BackupNameTest, ABackupNamedLikeAUriIsThatFile) {
  for (const bool removing : {false, true}) {
    SCOPED_TRACE(removing ? "--remove-duplicates" : "a plain import");
    Folder s;
    s.dir.write("keep.db", "kept");
    std::vector<std::string> args = {"--backup=file:keep.db?x=1"};
    if (removing) args.insert(args.end(), {"--skip-existing", "--remove-duplicates"});
    ProgramResult r = s.run(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Backed up the database to file:keep.db?x=1\n"));
    EXPECT_EQ(read_file(s.at("keep.db")), "kept");
    EXPECT_EQ(score_rows(s.at("file:keep.db?x=1")).size(), 1u);
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
  {
    // The text names the database as a URI; as a file name it is a new file.
    Folder s;
    ProgramResult r = s.run({"--backup=file:v.db?x=1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(score_rows(s.at("file:v.db?x=1")).size(), 1u);
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
  {
    // The database is the file of that name: the backup would be the database itself.
    Folder s;
    fs::rename(s.db, s.at("file:v.db?x=1"));
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = s.run({"--db", "./file:v.db?x=1", "--backup=file:v.db?x=1"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr("the backup 'file:v.db?x=1' is the same file as the database"));
    EXPECT_EQ(s.entries(), before);
  }
}

// A fifo is no database: named with --db it is a wrong command line (a dry run would wait on it
// for ever), also behind a URI and with a vfs of its own; answered at the prompt it ends the run
// before anything is opened. A device is no database either.
TEST(DatabaseKindTest, AFifoOrADeviceIsNoDatabase) {
  Folder s;
  const std::string fifo = s.at("ff");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--db", fifo},
                                               {"--db", fifo, "--dry-run"},
                                               {"--db", "file:ff", "--dry-run"}}) {
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " --dry-run" : ""));
    ProgramResult r = s.run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr(" is a fifo, not a file: name the database file\n"));
    EXPECT_EQ(r.out, "");
  }
  ProgramResult vfs = s.run({"--db", "file:ff?vfs=unix", "--dry-run"});
  EXPECT_EQ(vfs.exit_status, 2);
  EXPECT_THAT(vfs.err, HasSubstr("sets the URI parameter 'vfs'"));

  ProgramResult device = s.run({"--db", "/dev/null"});
  EXPECT_EQ(device.exit_status, 2);
  EXPECT_EQ(device.err,
            "pelta2velune: the database '/dev/null' is a device, not a file: name the database "
            "file\n");

  // At the prompt: the interactive run ends, naming it, before it opens anything.
  ProgramResult prompt = run_program({.input = answers(s.root, fifo), .working_dir = s.dir.str()});
  EXPECT_EQ(prompt.exit_status, 101);
  EXPECT_EQ(prompt.out, "select your pelta root\nselect your new db\n");
  EXPECT_THAT(prompt.first_err_line(),
              StartsWith("thread 'main' panicked at 'the database '" + fifo + "' is a fifo"));
  ProgramResult nolock =
      run_program({.input = answers(s.root, "file:v.db?nolock=1"), .working_dir = s.dir.str()});
  EXPECT_EQ(nolock.exit_status, 101);
  EXPECT_THAT(nolock.first_err_line(),
              HasSubstr("the database 'file:v.db?nolock=1' sets the URI parameter 'nolock'"));
  EXPECT_EQ(score_rows(s.db).size(), 1u);
}

// Runs the program as nobody (root writes into any file whatever its mode); the folder and
// everything in it then belong to nobody. Empty when root is not running the tests.
std::vector<std::string> as_nobody(const Folder& s) {
  if (geteuid() != 0) return {};
  fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  bool owned = chown(s.dir.path().c_str(), 65534, 65534) == 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(s.dir.path()))
    owned = lchown(entry.path().c_str(), 65534, 65534) == 0 && owned;
  EXPECT_TRUE(owned) << "the folder could not be given to nobody";
  return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
}

bool runs_with(const std::vector<std::string>& launcher) {
  return launcher.empty() || run_program({.input = "\n", .launcher = launcher}).exit_status == 101;
}

// A database the run cannot write (a write-protected file, a folder that takes no journal): the
// real run ends before anything is opened, and the dry run lists it instead of "No problems
// found". A database in WAL mode that nobody has open is read without making its log.
TEST(DatabaseKindTest, ADatabaseThatCannotBeWrittenIsFoundBeforeTheImport) {
  struct Case {
    std::string what;
    bool wal;
    bool read_only_file;  // else the folder takes no new file
  };
  for (const Case& c : {Case{"a write-protected file", false, true},
                        Case{"a write-protected file in WAL mode", true, true},
                        Case{"a folder that takes no journal", false, false},
                        Case{"a folder that takes no log, in WAL mode", true, false}}) {
    SCOPED_TRACE(c.what);
    Folder s;
    if (c.wal) exec_sql(s.db, "PRAGMA journal_mode=WAL");
    const std::vector<std::string> launcher = as_nobody(s);
    if (!runs_with(launcher)) GTEST_SKIP() << "the program cannot be run as nobody here";
    if (c.read_only_file) {
      fs::permissions(s.db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else {
      fs::permissions(s.dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    const std::map<std::string, std::string> before = s.entries();
    ProgramResult r = s.run({}, {.launcher = launcher});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, StartsWith("pelta2velune: the database '" + s.db + "' cannot be written: "));
    EXPECT_THAT(r.err, HasSubstr("Permission denied (os error 13)"));
    ProgramResult dry = s.run({"--dry-run"}, {.launcher = launcher});
    EXPECT_EQ(dry.exit_status, 1) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("\n" + s.db + ": the database cannot be written: "));
    EXPECT_THAT(dry.out, HasSubstr("Rows to insert:                  2\n"));
    EXPECT_EQ(s.entries(), before);
    fs::permissions(s.dir.path(), fs::perms::owner_all);
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }
}

// A database whose full path is longer than SQLite opens is a wrong command line that says the
// limit, not a bare "unable to open database file".
TEST(DatabaseKindTest, ADatabasePathLongerThanSqliteOpensSaysTheLimit) {
  Folder s;
  std::string deep = s.dir.str();
  while (deep.size() < 520) deep += "/" + std::string(60, 'd');
  fs::create_directories(deep);
  // SQLite cannot make it there either: a copy of the folder's database.
  const std::string db = deep + "/v.db";
  fs::copy_file(s.db, db);
  const std::string bytes = read_file(db);
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "a dry run" : "a real run");
    ProgramResult r = s.run(dry ? std::vector<std::string>{"--db", db, "--dry-run"}
                                : std::vector<std::string>{"--db", db});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr("bytes long, and SQLite opens databases of full paths of at "
                                 "most 504 bytes: move it to a shorter path\n"));
  }
  EXPECT_EQ(read_file(db), bytes);
}

// A report named after a descriptor the program was started with is written through it: appended
// where the shell opened it for appending, after what was there; never replaced, and never through
// a descriptor the program was not started with.
TEST(ReportTargetTest, ADescriptorIsWrittenThroughNeverReplaced) {
  for (const std::string name : {"/dev/fd/3", "/proc/self/fd/3"}) {
    SCOPED_TRACE(name);
    Folder s;
    const std::string history = s.dir.write("history.txt", "an earlier line\n");
    ProgramResult r =
        s.run({"--report", name}, {.env = {{"HISTORY", history}},
                                   .launcher = {"sh", "-c", "exec \"$0\" \"$@\" 3>>\"$HISTORY\""}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string written = read_file(history);
    ASSERT_THAT(written, StartsWith("an earlier line\n"));
    EXPECT_TRUE(is_report_of_one_import(written.substr(16))) << written;
    EXPECT_EQ(r.out, kClosing);
  }
  {
    // Opened to be written from the start, the descriptor takes the CSV from there.
    Folder s;
    const std::string history = s.dir.write("history.txt", "an earlier line\n");
    ProgramResult r = s.run({"--report", "/dev/fd/3"},
                            {.env = {{"HISTORY", history}},
                             .launcher = {"sh", "-c", "exec \"$0\" \"$@\" 3>\"$HISTORY\""}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(is_report_of_one_import(read_file(history))) << read_file(history);
  }
  Folder s;
  const std::map<std::string, std::string> before = s.entries();
  for (const std::string launch : {"exec \"$0\" \"$@\" 7<&-", "exec \"$0\" \"$@\" 7</dev/null"}) {
    SCOPED_TRACE(launch);
    ProgramResult r = s.run({"--report", "/dev/fd/7"}, {.launcher = {"sh", "-c", launch}});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              "pelta2velune: the report '/dev/fd/7' names descriptor 7, which the program was "
              "not started with open for writing: Bad file descriptor (os error 9)\n");
    EXPECT_EQ(s.entries(), before);
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }
}

// Before the import, not after it: a report that is a socket, or another user's file in a sticky
// folder (as the system's temporary folder is), which the run could not replace.
TEST(ReportTargetTest, AReportThatCannotBeWrittenIsFoundBeforeTheImport) {
  {
    Folder s;
    const std::string socket_path = s.at("r.sock");
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ProgramResult r = s.run({"--report", socket_path});
    close(listening);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "pelta2velune: the report '" + socket_path +
                         "' is a socket, which cannot be opened as a file: name a file, a fifo "
                         "or /dev/stdout\n");
    EXPECT_EQ(score_rows(s.db).size(), 1u);
  }
  Folder s;
  const std::vector<std::string> launcher = as_nobody(s);
  if (launcher.empty() || !runs_with(launcher))
    GTEST_SKIP() << "another user is needed to own the report";
  const std::string sticky = s.dir.mkdir("tmp");
  const std::string report = s.dir.write("tmp/r.csv", "root's report");
  ASSERT_EQ(chown(sticky.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(report.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(report.c_str(), 0666), 0);
  ProgramResult r = s.run({"--report", report}, {.launcher = launcher});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the report '" + report +
                       "' cannot be replaced: it belongs to another user, in a folder where "
                       "only a file's owner may replace it (sticky, as the system's temporary "
                       "folder is); name another file\n");
  EXPECT_EQ(read_file(report), "root's report");
  EXPECT_EQ(score_rows(s.db).size(), 1u);
}
#endif

// A report named as standard output's own file (/dev/stdout, /dev/fd/1, the very file it was
// redirected to) is written through standard output, in order with everything the run prints
// there: the wait's "Press return to close..." comes after the CSV and never over it, and output
// redirected for appending keeps what it held.
TEST(ReportTargetTest, StandardOutputsOwnFileTakesTheCsvInOrder) {
#ifdef _WIN32
  const std::vector<std::string> names = {"all.txt"};
#else
  const std::vector<std::string> names = {"/dev/stdout", "/dev/fd/1", "all.txt"};
#endif
  for (const std::string& name : names) {
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(name + (wait ? ", waiting for return" : ""));
      Folder s;
      const std::string all = s.at("all.txt");
      std::vector<std::string> args = {"--quiet", "--pelta",  s.root, "--db",
                                       s.db,      "--report", name};
      if (!wait) args.push_back("--no-wait");
      ProgramResult r = run_program({.args = args,
                                     .input = "\n",
                                     .working_dir = s.dir.str(),
                                     .stdout_mode = ProgramRun::Stdout::File,
                                     .stdout_path = all});
      ASSERT_EQ(r.exit_status, 0) << r.err;
      std::string printed = read_file(all);
      ASSERT_THAT(printed, StartsWith(kClosing));
      printed.erase(0, std::string(kClosing).size());
      if (wait) {
        ASSERT_THAT(printed, EndsWith("\nPress return to close...\n"));
        printed.resize(printed.size() - std::string("\nPress return to close...\n").size());
      }
      EXPECT_TRUE(is_report_of_one_import(printed)) << read_file(all);
    }
  }
#ifndef _WIN32
  Folder s;
  const std::string all = s.dir.write("all.txt", "an earlier run\n");
  ProgramResult r =
      s.run({"--report", "/dev/stdout"},
            {.env = {{"ALL", all}}, .launcher = {"sh", "-c", "exec \"$0\" \"$@\" >>\"$ALL\""}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string printed = read_file(all);
  ASSERT_THAT(printed, StartsWith(std::string("an earlier run\n") + kClosing));
  EXPECT_TRUE(is_report_of_one_import(printed.substr(15 + std::string(kClosing).size())))
      << printed;
#endif
}

// A run that ends before it opens the database (a cancelled prompt) writes no report: an older
// report stays as it was. One that opens it writes the report also when it then fails.
TEST(ReportTargetTest, AReportIsWrittenByEveryRunThatOpensTheDatabase) {
  Folder s;
  const std::string report = s.dir.write("r.csv", "an older report");
  ProgramResult cancelled = run_program({.args = {"--report", report}, .input = "\n"});
  EXPECT_EQ(cancelled.exit_status, 101);
  EXPECT_EQ(read_file(report), "an older report");
  ProgramResult failed = run_program(
      {.args = {"--report", report, "--no-wait"}, .input = answers(s.root, s.at("new.db"))});
  EXPECT_EQ(failed.exit_status, 101);
  const std::string csv = read_file(report);
  EXPECT_THAT(csv, StartsWith(std::string(kHeader) + s.root + native("/score/p/s/normal.pts,")));
  EXPECT_THAT(csv, HasSubstr(",0,0,ended the run,"));
}

// Names as long as the folder takes are used; longer ones are refused before the import, saying
// the limit: the report's name, the backup's (which carries a temporary suffix and SQLite's
// "-journal" while it is made), and their paths.
TEST(ReportTargetTest, ANameAsLongAsTheFolderTakesIsUsedALongerOneSaysTheLimit) {
#ifdef _WIN32
  const std::string unit = "characters";
#else
  const std::string unit = "bytes";
#endif
  {
    Folder s;
    const std::string report = s.at(std::string(240, 'r'));
    ProgramResult r = s.run({"--report", report});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(is_report_of_one_import(read_file(report)));
    const std::string name = std::string(255, 'r');
    ProgramResult longest = s.run({"--report", s.at(name)});
    ASSERT_EQ(longest.exit_status, 0) << longest.err;
    EXPECT_EQ(score_rows(s.db).size(), 5u);
  }
  Folder s;
  const std::map<std::string, std::string> before = s.entries();
  const std::string too_long = s.at(std::string(256, 'r'));
  ProgramResult r = s.run({"--report", too_long});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the report '" + too_long + "' cannot be made: its name is 256 " +
                       unit + " long, and its folder takes names of at most 255 " + unit + "\n");
  const std::string backup = s.at(std::string(230, 'b'));
  r = s.run({"--backup=" + backup});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "pelta2velune: the backup '" + backup + "' cannot be made: its name is 230 " +
                       unit +
                       " long, while it is made it carries 28 more "
                       "('NAME.incomplete-XXXXXXXX-journal'), and its folder takes names of at "
                       "most 255 " +
                       unit + ": name one of at most 227 " + unit + "\n");
  EXPECT_EQ(s.entries(), before);
  EXPECT_EQ(score_rows(s.db).size(), 1u);
#ifndef _WIN32
  std::string deep = s.dir.str();
  while (deep.size() < 470) deep += "/" + std::string(50, 'd');
  fs::create_directories(deep);
  const std::string far = deep + "/" + std::string(500 - deep.size(), 'b');
  r = s.run({"--backup=" + far});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_THAT(r.err, HasSubstr("SQLite opens files of full paths of at most 504 bytes: name a "
                               "backup whose full path has at most 484 bytes\n"));
  EXPECT_EQ(score_rows(s.db).size(), 1u);
#endif
}

#ifndef _WIN32
// Printing fails once every row is in (standard output on a full disk): the message says the rows
// are in, as it does after an atomic import's commit, whether the progress line is shown or not.
TEST(ReportTargetTest, AFailureToPrintAfterTheRowsAreInSaysSo) {
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "--quiet" : "with the progress line");
    Folder s;
    std::vector<std::string> args = {"--pelta", s.root, "--db", s.db, "--no-wait"};
    if (quiet) args.push_back("--quiet");
    ProgramResult r = run_program(
        {.args = args, .stdout_mode = ProgramRun::Stdout::File, .stdout_path = "/dev/full"});
    EXPECT_EQ(r.exit_status, 101);
    const std::string line = r.first_err_line();
    EXPECT_THAT(line, StartsWith("thread 'main' panicked at '"));
    EXPECT_THAT(line.substr(0, line.rfind("', src/")), EndsWith(kImportedNote)) << r.err;
    EXPECT_EQ(score_rows(s.db).size(), 3u);
  }
}
#endif

}  // namespace
}  // namespace pelta::test
