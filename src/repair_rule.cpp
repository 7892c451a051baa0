#include "repair_rule.hpp"

#include <algorithm>
#include <map>

namespace pelta {
namespace {

// Whether two times lie within the tolerance of each other, for any two 64-bit times.
bool within_tolerance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
  const std::uint64_t distance = a < b ? ub - ua : ua - ub;
  return distance <= static_cast<std::uint64_t>(kTimeTolerance);
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
  return a < b ? ub - ua : ua - ub;
}

// The library's holdings at one time, and the rows that stand for them.
struct Slot {
  std::int64_t time;
  std::uint64_t capacity;
  std::vector<std::size_t> taken;
};

// Rows stand for holdings within the tolerance of their time. Rows come in order of preference,
// and each that can stand for a holding does, moving rows that came before it to other holdings
// where that makes room: so the rows that stand are as many as can be, and of such sets the one
// that prefers the earlier rows most.
class Matching {
 public:
  Matching(std::vector<Slot>& slots, const std::vector<std::vector<std::size_t>>& near)
      : slots_(slots), near_(near), visited_(slots.size()) {}

  bool place(std::size_t row) {
    visited_.assign(visited_.size(), false);
    return try_place(row);
  }

 private:
  bool try_place(std::size_t row) {
    for (const std::size_t s : near_[row]) {
      if (visited_[s]) continue;
      visited_[s] = true;
      Slot& slot = slots_[s];
      if (slot.taken.size() < slot.capacity) {
        slot.taken.push_back(row);
        return true;
      }
      for (std::size_t& other : slot.taken) {
        if (try_place(other)) {
          other = row;
          return true;
        }
      }
    }
    return false;
  }

  std::vector<Slot>& slots_;
  const std::vector<std::vector<std::size_t>>& near_;
  std::vector<bool> visited_;
};

// Where a row stands before anything is removed.
enum class Place { Library, CopyAtFileTime, EarlierCopy, Later, NoTime };

}  // namespace

std::vector<RowDecision> decide_line(const LineFacts& line, bool remove_earlier) {
  const std::vector<KnownRow>& rows = line.rows;
  std::vector<RowDecision> decisions(rows.size(), RowDecision{RowFate::Library, std::nullopt});

  std::map<std::int64_t, std::uint64_t> held;
  for (const Holding& holding : line.held)
    if (holding.count > 0) held[holding.time] += holding.count;
  if (held.empty()) {
    // The library does not hold the line: nothing of it is a copy.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!rows[i].time) decisions[i].fate = RowFate::TimeUnknown;
    return decisions;
  }
  std::vector<Slot> slots;
  std::uint64_t floor = 0;
  for (const auto& [time, count] : held) {
    slots.push_back(Slot{time, count, {}});
    floor += count;
  }
  const std::int64_t newest = slots.back().time;

  // The holdings each row may stand for, the nearest first.
  std::vector<std::vector<std::size_t>> near(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].time) continue;
    for (std::size_t s = 0; s < slots.size(); ++s)
      if (within_tolerance(*rows[i].time, slots[s].time)) near[i].push_back(s);
    std::ranges::stable_sort(near[i], {},
                             [&](std::size_t s) { return distance(*rows[i].time, slots[s].time); });
  }
  const auto holds_own = [&](std::size_t i) { return rows[i].velune_data || rows[i].referenced; };
  // Preferred to stay: rows with Velune's data or a reference, then the lowest row ids.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return !holds_own(i); });

  Matching matching(slots, near);
  std::vector<Place> place(rows.size(), Place::NoTime);
  std::uint64_t standing = 0;
  for (const std::size_t i : order)
    if (!near[i].empty() && matching.place(i)) ++standing;
  for (const Slot& slot : slots)
    for (const std::size_t i : slot.taken) {
      place[i] = Place::Library;
      decisions[i].held_time = slot.time;
    }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].time || place[i] == Place::Library) continue;
    if (!near[i].empty()) {
      place[i] = Place::CopyAtFileTime;
      decisions[i].held_time = slots[near[i].front()].time;
    } else {
      place[i] = *rows[i].time > newest ? Place::Later : Place::EarlierCopy;
    }
  }
  // The holdings no row at a file's time stands for are stood for by rows at earlier times, then
  // by rows at later times, each in the order of preference.
  std::uint64_t left_over = floor > standing ? floor - standing : 0;
  for (const Place other : {Place::EarlierCopy, Place::Later})
    for (const std::size_t i : order)
      if (left_over > 0 && place[i] == other) {
        place[i] = Place::Library;
        --left_over;
      }

  // The rows without Velune's data or a reference that go when copies at earlier times go too or
  // not: as many rows as the library holds the line stay in all, the first that would go first.
  const auto going = [&](bool earlier_too) {
    std::vector<std::size_t> goes;
    for (const Place wanted : {Place::CopyAtFileTime, Place::EarlierCopy}) {
      if (wanted == Place::EarlierCopy && !earlier_too) break;
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (place[i] == wanted && !holds_own(i)) goes.push_back(i);
    }
    const std::uint64_t left = rows.size() - goes.size();
    if (left < floor)
      goes.erase(goes.begin(), goes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                  floor - left, goes.size())));
    std::vector<bool> flags(rows.size());
    for (const std::size_t i : goes) flags[i] = true;
    return flags;
  };
  const std::vector<bool> goes = going(remove_earlier);
  const std::vector<bool> would_go_earlier_too = going(true);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowFate& fate = decisions[i].fate;
    switch (place[i]) {
      case Place::Library:
        fate = RowFate::Library;
        break;
      case Place::Later:
        fate = RowFate::LaterCopy;
        break;
      case Place::NoTime:
        fate = RowFate::TimeUnknown;
        break;
      case Place::CopyAtFileTime:
      case Place::EarlierCopy:
        if (rows[i].velune_data) {
          fate = RowFate::KeptForVeluneData;
        } else if (rows[i].referenced) {
          fate = RowFate::KeptForReference;
        } else if (goes[i]) {
          fate = RowFate::Removed;
        } else if (place[i] == Place::EarlierCopy && would_go_earlier_too[i]) {
          fate = RowFate::EarlierCopy;
        } else {
          fate = RowFate::Library;
        }
        break;
    }
  }
  return decisions;
}

}  // namespace pelta
