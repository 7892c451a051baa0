#include <windows.h>

#include <deque>
#include <variant>

#include "platform/platform.hpp"
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

namespace windows {

bool is_link(std::uint32_t attributes, std::uint32_t reparse_tag) {
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparse_tag & kNameSurrogate) != 0;
}

}  // namespace windows

namespace {

struct Child {
  std::string name;  // WTF-8
  EntryKind kind;
};

// One folder being listed: through its open search handle or, once that had to be closed to
// stay within the limit, from the entries read ahead into memory. FindFirstFileExW hands over
// the first entry together with the handle; it waits in first until it is read.
struct Frame {
  std::string path;
  std::size_t depth;
  HANDLE find = INVALID_HANDLE_VALUE;
  std::optional<WIN32_FIND_DATAW> first;
  std::deque<std::variant<Child, IoError>> read_ahead;
};

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_os(static_cast<int>(GetLastError())));
}

EntryKind kind_of(const WIN32_FIND_DATAW& data) {
  const bool reparse_point = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  // The reparse tag is only meaningful for a reparse point.
  const DWORD tag = reparse_point ? data.dwReserved0 : 0;
  if (windows::is_link(data.dwFileAttributes, tag)) return EntryKind::Link;
  // Every reparse point that Windows lists carries a tag; Wine lists a Unix symbolic link to a
  // folder as a reparse point without one. Not knowing where it leads, it is not descended into.
  if (reparse_point && tag == 0) return EntryKind::Link;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  return EntryKind::File;
}

// Reads the next entry of an open listing, skipping "." and "..". Nothing at its end.
std::optional<std::expected<Child, IoError>> read_child(Frame& frame) {
  for (;;) {
    WIN32_FIND_DATAW data;
    if (frame.first) {
      data = *frame.first;
      frame.first.reset();
    } else if (!FindNextFileW(frame.find, &data)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return std::nullopt;
      return last_error();
    }
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    return Child{windows::to_wtf8(name), kind_of(data)};
  }
}

// After a \\?\ prefix only the backslash separates names; elsewhere the slash does too.
bool ends_with_separator(std::string_view path) {
  if (path.empty()) return false;
  if (path.back() == '\\') return true;
  return path.back() == '/' && !path.starts_with("\\\\?\\");
}

std::size_t name_offset_of(std::string_view path) {
  const bool verbatim = path.starts_with("\\\\?\\");
  const std::size_t separator = path.find_last_of(verbatim ? "\\" : "\\/");
  if (separator != std::string_view::npos) return separator + 1;
  // "C:name" names an entry in the current folder of drive C.
  if (path.size() >= 2 && path[1] == ':') return 2;
  return 0;
}

}  // namespace

struct DirWalker::State {
  std::string start;
  bool started = false;
  std::optional<WalkEntry> to_open;  // a folder just yielded, whose listing opens next
  std::vector<Frame> stack;          // bottom: the oldest listing

  std::size_t open_count() const {
    std::size_t n = 0;
    for (const Frame& f : stack) n += f.find != INVALID_HANDLE_VALUE;
    return n;
  }

  // Closes the oldest open listing after reading the rest of it into memory.
  void spill_oldest() {
    for (Frame& f : stack) {
      if (f.find == INVALID_HANDLE_VALUE) continue;
      for (;;) {
        auto child = read_child(f);
        if (!child) break;
        if (!*child) {
          f.read_ahead.emplace_back(child->error());
          break;  // the rest of this folder is abandoned after the failure
        }
        f.read_ahead.emplace_back(std::move(**child));
      }
      FindClose(f.find);
      f.find = INVALID_HANDLE_VALUE;
      return;
    }
  }

  WalkItem first() {
    started = true;
    // Opening the start follows it when it is a link, so its kind is that of what it names;
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, and no access rights are needed.
    HANDLE handle = CreateFileW(windows::to_wide_path(start).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) return std::unexpected(IoError::from_os(static_cast<int>(error)));
    const EntryKind kind =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
    WalkEntry entry{start, name_offset_of(start), kind, 0};
    if (kind == EntryKind::Folder) to_open = entry;
    return entry;
  }

  std::optional<WalkItem> open_pending() {
    WalkEntry folder = std::move(*to_open);
    to_open.reset();
    if (open_count() >= kMaxOpenListings) spill_oldest();
    std::string pattern = folder.path;
    if (!ends_with_separator(pattern)) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(windows::to_wide_path(pattern).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      // Only the root folder of an empty drive lists nothing at all, not even ".".
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
      return WalkItem(last_error());
    }
    stack.push_back(Frame{std::move(folder.path), folder.depth, find, data, {}});
    return std::nullopt;
  }

  std::optional<WalkItem> next() {
    if (!started) return first();
    for (;;) {
      if (to_open) {
        if (auto error = open_pending()) return error;
      }
      if (stack.empty()) return std::nullopt;
      Frame& top = stack.back();
      std::variant<Child, IoError> item = Child{};
      if (!top.read_ahead.empty()) {
        item = std::move(top.read_ahead.front());
        top.read_ahead.pop_front();
      } else if (top.find != INVALID_HANDLE_VALUE) {
        auto child = read_child(top);
        if (!child) {
          pop();
          continue;
        }
        if (!*child) {
          // A listing that fails part-way is abandoned after one error item.
          IoError error = child->error();
          pop();
          return WalkItem(std::unexpected(std::move(error)));
        }
        item = std::move(**child);
      } else {
        pop();
        continue;
      }
      if (auto* error = std::get_if<IoError>(&item)) return WalkItem(std::unexpected(*error));
      return entry_for(top, std::get<Child>(item));
    }
  }

  WalkItem entry_for(const Frame& folder, Child& child) {
    std::string path = folder.path;
    if (!path.empty() && !ends_with_separator(path)) path += kSeparator;
    const std::size_t name_offset = path.size();
    path += child.name;
    WalkEntry entry{std::move(path), name_offset, child.kind, folder.depth + 1};
    if (child.kind == EntryKind::Folder) to_open = entry;
    return entry;
  }

  void pop() {
    if (stack.back().find != INVALID_HANDLE_VALUE) FindClose(stack.back().find);
    stack.pop_back();
  }

  ~State() {
    while (!stack.empty()) pop();
  }
};

DirWalker::DirWalker(std::string start) : state_(std::make_unique<State>()) {
  state_->start = std::move(start);
}

DirWalker::~DirWalker() = default;

std::optional<WalkItem> DirWalker::next() { return state_->next(); }

std::size_t DirWalker::open_listings() const { return state_->open_count(); }

}  // namespace pelta::platform
