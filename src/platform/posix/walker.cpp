#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <variant>

#include "platform/platform.hpp"

namespace pelta::platform {
namespace {

struct Child {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the listing did not say
};

// One folder being listed: either through its open listing or, once the listing had to be
// closed to stay within the limit, from the entries read ahead into memory.
struct Frame {
  std::string path;
  std::size_t depth;
  DIR* dir = nullptr;
  std::deque<std::variant<Child, IoError>> read_ahead;
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// Reads the next entry of an open listing, skipping "." and "..". Nothing at its end.
std::optional<std::expected<Child, IoError>> read_child(DIR* dir) {
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return std::unexpected(IoError::from_os(errno));
      return std::nullopt;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    return Child{std::string(name), d->d_type};
  }
}

}  // namespace

struct DirWalker::State {
  std::string start;
  bool started = false;
  std::optional<WalkEntry> to_open;  // a folder just yielded, whose listing opens next
  std::vector<Frame> stack;          // bottom: the oldest listing

  std::size_t open_count() const {
    std::size_t n = 0;
    for (const Frame& f : stack) n += f.dir != nullptr;
    return n;
  }

  // Closes the oldest open listing after reading the rest of it into memory.
  void spill_oldest() {
    for (Frame& f : stack) {
      if (!f.dir) continue;
      for (;;) {
        auto child = read_child(f.dir);
        if (!child) break;
        if (!*child) {
          f.read_ahead.emplace_back(child->error());
          break;  // the rest of this folder is abandoned after the failure
        }
        f.read_ahead.emplace_back(std::move(**child));
      }
      ::closedir(f.dir);
      f.dir = nullptr;
      return;
    }
  }

  WalkItem first() {
    started = true;
    struct stat st;
    if (::lstat(start.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
    // The start alone is followed when it is a link.
    if (S_ISLNK(st.st_mode) && ::stat(start.c_str(), &st) != 0)
      return std::unexpected(IoError::from_os(errno));
    std::size_t slash = start.find_last_of('/');
    std::size_t name_offset = slash == std::string::npos ? 0 : slash + 1;
    WalkEntry entry{start, name_offset, kind_of_mode(st.st_mode), 0};
    if (entry.kind == EntryKind::Folder) to_open = entry;
    return entry;
  }

  std::optional<WalkItem> open_pending() {
    WalkEntry folder = std::move(*to_open);
    to_open.reset();
    if (open_count() >= kMaxOpenListings) spill_oldest();
    DIR* dir = ::opendir(folder.path.c_str());
    if (!dir) return WalkItem(std::unexpected(IoError::from_os(errno)));
    stack.push_back(Frame{std::move(folder.path), folder.depth, dir, {}});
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
      } else if (top.dir) {
        auto child = read_child(top.dir);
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

  WalkItem entry_for(const Frame& folder, const Child& child) {
    std::string path = folder.path;
    if (path.empty() || path.back() != '/') path += '/';
    std::size_t name_offset = path.size();
    path += child.name;
    EntryKind kind;
    switch (child.type) {
      case DT_DIR:
        kind = EntryKind::Folder;
        break;
      case DT_REG:
        kind = EntryKind::File;
        break;
      case DT_LNK:
        kind = EntryKind::Link;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_os(errno));
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default:
        kind = EntryKind::Other;
    }
    WalkEntry entry{std::move(path), name_offset, kind, folder.depth + 1};
    if (kind == EntryKind::Folder) to_open = entry;
    return entry;
  }

  void pop() {
    if (stack.back().dir) ::closedir(stack.back().dir);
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
