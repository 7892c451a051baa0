// What the repair of a double import does with each stored row of one score line (one chart and
// one set of imported values), decided from what is known of the line and its rows alone: no
// database, no file. The remover (duplicate_remover.hpp) gathers what is known and carries the
// decisions out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelta {

// How far a stored time may lie from a score file's time and still be that time: FAT disks and
// ZIP archives keep file times in 2-second steps, so a library that went through one has every
// time moved by up to that much.
inline constexpr std::int64_t kTimeTolerance = 2;

// One of the library's holdings of the line: the time a score file has now, and how many lines
// of that file (and of every other file with that time) hold the line.
struct Holding {
  std::int64_t time;
  std::uint64_t count;
};

// What is known of one stored row with the line's chart and values.
struct KnownRow {
  std::int64_t rowid;
  std::optional<std::int64_t> time;  // nothing when its timestamp is no whole number
  // A column the import does not write holds something a bare insert does not leave there.
  bool velune_data = false;
  // A row of some table refers to it through a foreign key.
  bool referenced = false;
};

// The line: where the library holds it (the score files the run read, and those behind links;
// with or without the score files whose chart is unknown), and its stored rows in row id order.
struct LineFacts {
  std::vector<Holding> held;
  std::vector<KnownRow> rows;
};

enum class RowFate {
  // Stands for one of the library's holdings of the line (at its time, or one that the rows at
  // the files' times leave over), or keeps the line at as many rows as the library holds it.
  Library,
  // A copy: at a file's time beyond the library's holdings there, or, when earlier copies are
  // removed, at an earlier time beyond the holdings the rest leave over. Goes.
  Removed,
  // A copy that would go, but that holds Velune's data or is referenced: stays.
  KeptForVeluneData,
  KeptForReference,
  // At an earlier time than the newest score file that holds the line, beyond the holdings the
  // rest leave over: the same play imported before the file was rewritten, or another
  // installation's. Stays unless earlier copies are removed.
  EarlierCopy,
  // Later than every score file that holds the line, beyond the holdings the rest leave over:
  // no import of the library as it is. Stays.
  LaterCopy,
  // Its time is no whole number: no import made it. Stays.
  TimeUnknown,
};

struct RowDecision {
  RowFate fate;
  // For a row at a file's time (kept as the library's or removed as a copy): that time.
  std::optional<std::int64_t> held_time;
};

// The fate of each row of the line, in the order of line.rows. A row is at a file's time when
// it lies within kTimeTolerance of it. Of the rows at the files' times, as many as the library
// holds there stand for the library, chosen so that the most of them do, preferring rows that
// hold Velune's data or are referenced, then the lowest row ids; the others are copies. As many
// of the rows at earlier times, in the same order, and then of the rows at later times, stand
// for the holdings that the rows at the files' times leave over; the others are earlier copies,
// which go only when remove_earlier says so, and later copies, which never go. Rows that hold
// Velune's data or are referenced never go. However many go, as many rows as the library holds the
// line stay in all (the lowest row ids of those that would go, at the files' times first, stay for
// that).
std::vector<RowDecision> decide_line(const LineFacts& line, bool remove_earlier);

}  // namespace pelta
