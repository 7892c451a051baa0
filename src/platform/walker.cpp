#include <deque>
#include <variant>

#include "platform/listing.hpp"
#include "platform/platform.hpp"

namespace pelta::platform {
namespace {

// One folder being listed: through its open listing or, once that had to be closed to stay
// within the limit, from the entries read ahead into memory.
struct Frame {
  std::string path;
  std::size_t depth;
  listing::Handle* listing = nullptr;
  std::deque<std::variant<listing::Child, IoError>> read_ahead;
};

}  // namespace

struct DirWalker::State {
  std::string start;
  bool started = false;
  std::optional<WalkEntry> to_open;  // a folder just yielded, whose listing opens next
  std::vector<Frame> stack;          // bottom: the oldest listing

  std::size_t open_count() const {
    std::size_t n = 0;
    for (const Frame& f : stack) n += f.listing != nullptr;
    return n;
  }

  // Closes the oldest open listing after reading the rest of it into memory.
  void spill_oldest() {
    for (Frame& f : stack) {
      if (!f.listing) continue;
      for (;;) {
        auto child = listing::next(f.listing, f.path);
        if (!child) break;
        if (!*child) {
          f.read_ahead.emplace_back(child->error());
          break;  // the rest of this folder is abandoned after the failure
        }
        f.read_ahead.emplace_back(std::move(**child));
      }
      listing::close(f.listing);
      f.listing = nullptr;
      return;
    }
  }

  WalkItem first() {
    started = true;
    // The start alone is followed when it is a link.
    std::expected<EntryKind, IoError> kind = listing::start_kind(start);
    if (!kind) return std::unexpected(WalkError{start, std::move(kind.error())});
    WalkEntry entry{start, listing::name_offset(start), *kind, 0};
    if (entry.kind == EntryKind::Folder) to_open = entry;
    return entry;
  }

  std::optional<WalkItem> open_listing(WalkEntry folder) {
    if (open_count() >= kMaxOpenListings) spill_oldest();
    std::expected<listing::Handle*, IoError> opened = listing::open(folder.path);
    if (!opened)
      return WalkItem(
          std::unexpected(WalkError{std::move(folder.path), std::move(opened.error())}));
    stack.push_back(Frame{std::move(folder.path), folder.depth, *opened, {}});
    return std::nullopt;
  }

  std::optional<WalkItem> next() {
    if (!started) return first();
    for (;;) {
      if (to_open) {
        WalkEntry folder = std::move(*to_open);
        to_open.reset();
        if (auto error = open_listing(std::move(folder))) return error;
      }
      if (stack.empty()) return std::nullopt;
      Frame& top = stack.back();
      std::variant<listing::Child, IoError> item;
      if (!top.read_ahead.empty()) {
        item = std::move(top.read_ahead.front());
        top.read_ahead.pop_front();
      } else if (top.listing) {
        auto child = listing::next(top.listing, top.path);
        if (!child) {
          pop();
          continue;
        }
        if (!*child) {
          // A listing that fails part-way is abandoned after one error item.
          WalkError error{std::move(top.path), std::move(child->error())};
          pop();
          return WalkItem(std::unexpected(std::move(error)));
        }
        item = std::move(**child);
      } else {
        pop();
        continue;
      }
      if (auto* error = std::get_if<IoError>(&item))
        return WalkItem(std::unexpected(WalkError{top.path, std::move(*error)}));
      return entry_for(top, std::get<listing::Child>(item));
    }
  }

  WalkItem entry_for(const Frame& folder, listing::Child& child) {
    std::string path = folder.path;
    if (!listing::ends_with_separator(path)) path += kSeparator;
    const std::size_t name_offset = path.size();
    path += child.name;
    if (!child.kind)
      return std::unexpected(WalkError{std::move(path), std::move(child.kind.error())});
    WalkEntry entry{std::move(path), name_offset, *child.kind, folder.depth + 1};
    if (entry.kind == EntryKind::Folder) to_open = entry;
    return entry;
  }

  void pop() {
    if (stack.back().listing) listing::close(stack.back().listing);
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
