// The operating system as the program sees it. Plain functions are implemented once per system
// (platform/posix, platform/windows); the console and the choosers are abstract so that tests
// can replace them. System error numbers become `IoError`s here and nowhere above. Paths are the
// player's texts; on Windows each reaches the system in its verbatim form (windows/text.hpp), so
// that every name is the one on the disk.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.hpp"

namespace pelta::platform {

// Prepares the process before anything else runs: a broken standard output must become a failed
// write rather than a signal, and a closed standard stream must not be reused by the next file
// opened (a database would then receive the console texts). On Windows SQLite is also made to
// open every database by the same verbatim path as every other file (platform/windows/text.hpp).
void prepare_process();

// The program's arguments as UTF-8 texts, without the program's own name. On Windows they are
// taken from the system as UTF-16, never through the ANSI code page.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The system's own message text for an error code, trailing white space removed.
std::string os_error_message(int code);
IoError::Kind kind_of_os_error(int code);
// True for the codes of a full disk (or an exhausted quota).
bool means_disk_full(int code);

// The preferred path separator.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

struct FileLook;

// A file opened for reading only, without denying others read, write or delete access.
// Closed when destroyed.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to buffer.size() bytes; 0 means end of file. Interrupted reads are retried.
  std::expected<std::size_t, IoError> read(std::span<char> buffer);

 private:
  friend std::expected<File, IoError> open_for_reading(const std::string& path, FileLook* look);
  friend std::optional<std::uint64_t> size_hint(File& file);
  friend std::expected<FileLook, IoError> look_at(File& file);
  friend std::expected<void, IoError> read_again_from_start(File& file);
  friend struct FileAccess;  // the reading pipeline's per-system functions (platform/*/reading.cpp)
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Opens an existing file for reading. A folder is refused (EISDIR on POSIX; access denied on
// Windows), so only a file can be read this way. With look, also looks at the file just opened
// (on POSIX the look that tells a folder, on Windows one more question); a look that fails is
// the error of the open.
std::expected<File, IoError> open_for_reading(const std::string& path, FileLook* look = nullptr);

// The size of an open file when the system knows it; used as a capacity hint only.
std::optional<std::uint64_t> size_hint(File& file);

// A modification time as seconds and nanoseconds from 1970-01-01T00:00:00 UTC; the seconds are
// negative for earlier times, the nanoseconds always in 0..999999999.
struct FileTime {
  std::int64_t seconds;
  std::uint32_t nanoseconds;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The last-modification time of the file the path names, following links.
std::expected<FileTime, IoError> modification_time(const std::string& path);

// The system's clock now, counted as file times are.
FileTime clock_time();

// What one look at an open file shows. Any write changes its size or its times; a file put in
// its place under its name is another file, which shows in its identity.
struct FileLook {
  // A file that holds bytes until they are changed (on Windows: a file on a disk), not a stream
  // (a fifo, a device), whose bytes are read once.
  bool regular = false;
  std::uint64_t size = 0;
  FileTime modified{0, 0};
  // The last change of its content, its times or its names: the status change time on POSIX,
  // the change time on Windows. Set by the system's clock, never by another program.
  FileTime changed{0, 0};
  // The device and inode on POSIX; the volume serial number and the 128-bit file id on Windows.
  std::array<std::uint64_t, 3> identity{};
  friend bool operator==(const FileLook&, const FileLook&) = default;
};

// Looks at an open file.
std::expected<FileLook, IoError> look_at(File& file);

// Moves an open file back to its start, so that it is read again from its first byte. A stream
// has no start to go back to: the system refuses.
std::expected<void, IoError> read_again_from_start(File& file);

// True when path names an existing folder, links followed; false when nothing is there (or a
// folder on the way is missing or a file) or it is no folder. Any other failure to examine it
// (no access to a folder on the way, an I/O error) is the error.
std::expected<bool, IoError> is_folder(const std::string& path);

// True when something (a file, a folder, a link even to nothing) exists at path; false when
// nothing is there. Any other failure to examine it is the error, as for is_folder.
std::expected<bool, IoError> path_exists(const std::string& path);

// Creates an empty file at path; fails (AlreadyExists) when anything is there already, so that
// nothing is ever replaced.
std::expected<void, IoError> create_new_file(const std::string& path);

// Removes the file at path.
std::expected<void, IoError> remove_file(const std::string& path);

// Gives the file at from the name to, in the same folder, and makes the new name durable; fails
// (AlreadyExists) when anything is at to already, which is never replaced.
std::expected<void, IoError> rename_without_replacing(const std::string& from,
                                                      const std::string& to);

// What remove_if_unused did with a file.
enum class UnusedRemoval {
  Removed,
  InUse,  // another program has it open: it stays
  Kept,   // it is no regular file, or removable said no: it stays
};

// Removes the file at path when no other program has it open and removable says yes of its
// bytes (at most limit of them), read and removed while no other program can open it: on Linux
// under a write lease, which the system grants only while no other process has the file open
// and which holds up every open until it is given back; on Windows through a handle that shares
// nothing. A failure to find that out (a file system without leases) is the error, and the file
// stays.
std::expected<UnusedRemoval, IoError> remove_if_unused(
    const std::string& path, std::size_t limit,
    const std::function<bool(std::string_view bytes)>& removable);

// A file this process is writing, held so that another process can tell that its writer is at
// work (remove_if_not_held): on Linux by a lock of its open file description on a byte no SQLite
// lock uses, on Windows by an open handle that lets others read, write and rename the file but
// not open it without sharing. Released when destroyed, and when the process ends however it
// ends. Others, SQLite among them, open, write and rename the file as usual meanwhile.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

 private:
  friend std::expected<HeldFile, IoError> create_held_file(const std::string& path);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates an empty file at path, held from the start; fails (AlreadyExists) when anything is
// there already, or when another process was removing a file of that name as it was made.
std::expected<HeldFile, IoError> create_held_file(const std::string& path);

// Removes the regular file at path, and before it each of companions that exists, when no process
// holds it (create_held_file): true when they are gone, false when its writer is still at work
// (or path is no regular file), and nothing is removed.
std::expected<bool, IoError> remove_if_not_held(const std::string& path,
                                                std::span<const std::string> companions);

// Why replace_file failed; when its temporary file could not be removed again either, that
// file's path and the error of the removal.
struct ReplaceError {
  IoError error;
  std::string left_behind;
  std::optional<IoError> removal_error;
  std::string describe() const {
    if (!removal_error) return error.describe();
    return error.describe() + "; the temporary file " + left_behind +
           " was left behind: " + removal_error->describe();
  }
  std::string diagnostic() const {
    return std::string(kind_name(error.kind())) + ": " + describe();
  }
};

// Writes bytes to a new file beside path, under a short name of its own (at most
// kTemporaryNameSize bytes, whatever path's name), and then renames it into path's place,
// replacing what was there: readers see the old file or the whole new one, never a part. On
// failure the new file is removed (the error names it when that fails too) and path is left as
// it was.
inline constexpr std::size_t kTemporaryNameSize = 22;
std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view bytes);

// Where a file written at path goes, and how it is written. A link that path's last name is (a
// link to a link, and so on) is followed to the name it leads to: that file is replaced and the
// link stays (File). A name for one of the descriptors the program was started with (/dev/fd/N,
// /proc/self/fd/N, /dev/stdout, /dev/stderr: the shell's redirection) is written through that
// descriptor, after what the run wrote there and appended where it was opened for appending
// (Descriptor). Any name whose file is standard output's own (the terminal it shows, the pipe, the
// file it was redirected to, /dev/stdout) is written through standard output, in order with what
// the run prints (StandardOutput; on Windows too). Something else already there that is no
// regular file and no folder (a fifo, a terminal, a device, a socket), and whatever a link into
// /proc leads to, is a stream, opened under path as given and written straight into (Stream).
// Descriptors and streams exist only on POSIX. A link path's last name cannot be followed through
// (a loop, no access) is the error.
struct WriteTarget {
  enum class Kind { File, Stream, Descriptor, StandardOutput };
  std::string path;
  Kind kind = Kind::File;
  int descriptor = -1;  // for Descriptor
  bool written_into() const { return kind != Kind::File; }
};
std::expected<WriteTarget, IoError> write_target(const std::string& path);

// Writes bytes into a stream (opened for appending only, never created, read or truncated) or
// through a descriptor; a File or StandardOutput target is the caller's to write.
std::expected<void, IoError> write_into(const WriteTarget& target, std::string_view bytes);

// Whether this process may write to what path names, links followed, as the system's permissions
// say: nothing when it may, otherwise the reason.
std::expected<void, IoError> check_may_write(const std::string& path);

// Whether a new file can be made in folder as the system's permissions say (on Windows, whose
// rights a look cannot tell, always): nothing when it can, otherwise the reason.
std::expected<void, IoError> check_may_create_in(const std::string& folder);

// Whether the file at path (when there is one) may be replaced by another of the same name: in a
// folder where only a file's owner may do so (sticky, as the system's temporary folder is), a
// file of another user may not. Always true on Windows; the error when the file or its folder
// cannot be examined.
std::expected<bool, IoError> may_replace(const std::string& path);

// Whether the descriptor can take the run's writes: one the program was started with, open for
// writing, and not a pipe whose reader has gone (as check_standard_output says of standard
// output). Bad file descriptor for one it was not started with, or that is open for reading only.
std::expected<void, IoError> check_descriptor(int descriptor);

// What a path names, links followed.
enum class FileKind { Nothing, File, Folder, Fifo, Socket, Device, Other };
std::expected<FileKind, IoError> kind_of(const std::string& path);
// "a fifo", "a socket", "a device", "a folder", "a file", "nothing".
inline std::string_view kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Nothing:
      return "nothing";
    case FileKind::File:
      return "a file";
    case FileKind::Folder:
      return "a folder";
    case FileKind::Fifo:
      return "a fifo";
    case FileKind::Socket:
      return "a socket";
    case FileKind::Device:
      return "a device";
    case FileKind::Other:
      break;
  }
  return "no regular file";
}

// The longest name a new file in folder may have, counted as name_size counts (bytes on POSIX,
// UTF-16 units on Windows, which a message calls characters), or nothing when the system does not
// say; the longest path the system takes, counted the same way.
std::optional<std::size_t> max_name_size(const std::string& folder);
std::size_t max_path_size();
std::size_t name_size(std::string_view name);
inline constexpr std::string_view kNameSizeUnit =
#ifdef _WIN32
    "characters";
#else
    "bytes";
#endif

// The user's home folder ($HOME, or the user database's entry, on POSIX; %USERPROFILE% on
// Windows), or nothing when the system names none.
std::optional<std::string> home_folder();

// True when the file name name begins with prefix, compared as the system compares names:
// byte for byte on POSIX, without regard to case on Windows.
bool name_starts_with(std::string_view name, std::string_view prefix);

// The absolute form of path as the system resolves it, for comparing and showing: on POSIX the
// folders that exist resolved (links followed) and the rest normalised; on Windows the verbatim
// form that every file call uses (the current drive and folder applied, either separator a
// backslash, "." and ".." resolved, every name kept as written), each name that exists written as
// its folder holds it (a short name becomes the long one), shown without the \\?\ prefix before a
// drive or a share.
std::string full_path(const std::string& path);

// True when a and b name the same file. Where both exist the system's identity of each decides,
// links followed: the device and inode on POSIX, the volume serial number and file index on
// Windows. Where neither exists, the deepest folder on the way of each that exists decides by its
// identity (on Windows; its resolved path on POSIX), with the names below it compared, without
// regard to case on Windows: so another spelling of a folder (a short name, a device path, a
// link) names the same file that is not there yet. A path that exists and one that does not are
// never the same file.
bool same_file(const std::string& a, const std::string& b);

// SHA-1 (FIPS 180-4) of a byte buffer.
std::array<unsigned char, 20> sha1(std::span<const char> bytes);

// Frees what the digest library keeps for the calling thread. A thread other than the main one
// calls it after its digests, so that none of the library's code runs when it ends, which may
// be after the library was torn down at exit.
void release_digest_state();

// Writes a backtrace of the calling thread to standard error.
void print_backtrace();

// The console: standard output, standard error, standard input and the window's width.
class Console {
 public:
  virtual ~Console() = default;
  // Writes all of text to standard output.
  virtual std::expected<void, IoError> write(std::string_view text) = 0;
  virtual std::expected<void, IoError> flush() = 0;
  // Reads one line, including its line feed when there is one; an empty text means end of input.
  // A line that is not valid UTF-8 is an InvalidData error.
  virtual std::expected<std::string, IoError> read_line() = 0;
  // The width of the window that shows standard output, or nothing when it is not a console.
  virtual std::optional<std::size_t> width() = 0;
};

std::unique_ptr<Console> make_console();

// Whether standard output can take a write, found without writing to it: Bad file descriptor
// when it is closed or open for reading only (an invalid handle on Windows), Broken pipe when it
// is a pipe that nobody reads any more, where the system can tell.
std::expected<void, IoError> check_standard_output();

// True when the program's console window belongs to it alone, as when it was started by a
// double-click: the window closes the moment the program exits. Always false outside Windows,
// where a terminal stays open after its program.
bool console_is_own();

// True when a person is there to answer a question: standard input and standard output are both
// a terminal (on Windows, a console), not a file or a pipe.
bool person_at_console();

// Writes to standard error, unbuffered (as text a console can show, on Windows); failures are
// ignored, as there is nowhere left to report them.
void write_standard_error(std::string_view text);

// What a chooser answers.
struct Cancelled {};
struct SeveralPaths {
  std::vector<std::string> paths;
};
using ChooserAnswer = std::variant<std::string, Cancelled, SeveralPaths, DialogError>;

class Choosers {
 public:
  virtual ~Choosers() = default;
  // A folder; the answer is its absolute path.
  virtual ChooserAnswer pick_folder() = 0;
  // One existing file, with a file-type entry "*.ext" for each extension (the first preselected)
  // and one "*.*".
  virtual ChooserAnswer pick_file(std::span<const std::string_view> extensions) = 0;
};

// Native dialogs when a display is available, otherwise console choosers that read the path from
// the console (an empty line or end of input cancels) and write nothing of their own.
std::unique_ptr<Choosers> make_choosers(Console& console);

// The console choosers on their own.
std::unique_ptr<Choosers> make_console_choosers(Console& console);

// The recursive directory walker: depth-first pre-order, siblings in the order the system lists
// them, links never descended into (except the start), at most kMaxOpenListings listings open.
enum class EntryKind { Folder, File, Link, Other };

struct WalkEntry {
  std::string path;         // the full path, the start's text joined with the names below it
  std::size_t name_offset;  // where the final name begins in path
  EntryKind kind;
  std::size_t depth;  // 0 for the start
  std::string_view name() const { return std::string_view(path).substr(name_offset); }
};

// A part of the walk that could not be read, with the path as the walk formed it: the start, a
// folder whose listing could not be opened or failed part-way, or an entry whose kind could not
// be determined.
struct WalkError {
  std::string path;
  IoError error;
};

using WalkItem = std::expected<WalkEntry, WalkError>;

// The names in folder ("." and ".." left out), each with its kind, links not followed (Other
// where the kind cannot be found out).
struct FolderEntry {
  std::string name;
  EntryKind kind;
};
std::expected<std::vector<FolderEntry>, IoError> list_folder(const std::string& folder);

class DirWalker {
 public:
  static constexpr std::size_t kMaxOpenListings = 10;
  explicit DirWalker(std::string start);
  ~DirWalker();
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;
  // The next item, or nothing at the end of the walk.
  std::optional<WalkItem> next();
  // How many listings are open now (for tests of the limit).
  std::size_t open_listings() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelta::platform
