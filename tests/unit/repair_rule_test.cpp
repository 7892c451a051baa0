/*
 * Checks how decide_line sorts the rows of one line into library rows, surplus copies and rows
 * kept for another reason. A table of cases pairs what the files hold with the rows found, and
 * each case runs with earlier copies left and again with them removed. Expected and actual fates
 * are turned into text before they are compared, so a failure prints words in row order. That
 * table looks at fates alone; a second test covers the held time that a decision also carries.
 */
#include "repair_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelta {
namespace {

// A row as the cases write it: its row id, its time (none: no whole number) and what it holds.
KnownRow row(std::int64_t id, std::optional<std::int64_t> time, const char* holds = "") {
  const std::string what = holds;
  // The two flags are searched for separately, so "velune referenced" sets both and the default
  // empty text sets neither. A misspelt word also sets neither, and the case would then quietly
  // test a bare row.
  return KnownRow{id, time, what.contains("velune"), what.contains("referenced")};
}

// Short names keep a case's expected fates on one line, in the same order as its rows.
constexpr RowFate kLibrary = RowFate::Library, kRemoved = RowFate::Removed,
                  kVelune = RowFate::KeptForVeluneData, kReference = RowFate::KeptForReference,
                  kEarlier = RowFate::EarlierCopy, kLater = RowFate::LaterCopy,
                  kUnknown = RowFate::TimeUnknown;

const char* name(RowFate fate) {
  switch (fate) {
    case RowFate::Library:
      return "library";
    case RowFate::Removed:
      return "removed";
    case RowFate::KeptForVeluneData:
      return "kept for Velune's data";
    case RowFate::KeptForReference:
      return "kept for a reference";
    case RowFate::EarlierCopy:
      return "earlier copy";
    case RowFate::LaterCopy:
      return "later copy";
    case RowFate::TimeUnknown:
      // Leaves the switch for the return below, so every path returns a string. With no default
      // label, a compiler that warns about unhandled enumerators can point out a fate added later.
      break;
  }
  return "time unknown";
}

std::string names(const std::vector<RowFate>& fates) {
  std::string text;
  // The separator goes in front of every fate but the first: Library then Removed gives "library,
  // removed", and an empty list gives empty text.
  for (const RowFate fate : fates) text += std::string(text.empty() ? "" : ", ") + name(fate);
  return text;
}

TEST(RepairRuleTest, EachRowOfALineMeetsTheFateWhatIsKnownOfItGives) {
  // One line's situation and the fates expected for it. The fate lists run parallel to rows, so a
  // row added to a case needs a fate at the same position in each list that is filled in.
  struct Case {
    const char* what;
    // Each holding is a file's time and how many times that file holds the line: {100, 2} has room
    // for two rows, so four of six rows at 100 are surplus.
    std::vector<Holding> held;
    std::vector<KnownRow> rows;
    std::vector<RowFate> fates;                // earlier copies left
    std::vector<RowFate> fates_earlier_going;  // earlier copies removed; empty: the same
  };
  // The cases pin a tolerance of two seconds either way: against a file at 100, rows at 98 and 102
  // match, while 97 is an earlier time and 103 a later one. Matching has to weigh the rows
  // together: with files at 100 and 104, a row at 102 is near both, but the row at 100 fits just
  // the first, so 102 must stand for 104. The cases at INT64_MAX and INT64_MIN need the distance
  // worked out without overflow.
  const std::vector<Case> cases = {
      {"an import made twice", {{100, 1}}, {row(1, 100), row(2, 100)}, {kLibrary, kRemoved}},
      {"three imports of a file that holds the line twice",
       {{100, 2}},
       {row(1, 100), row(2, 100), row(3, 100), row(4, 100), row(5, 100), row(6, 100)},
       {kLibrary, kLibrary, kRemoved, kRemoved, kRemoved, kRemoved}},
      {"the same time in two files",
       {{100, 1}, {100, 1}},
       {row(1, 100), row(2, 100), row(3, 100)},
       {kLibrary, kLibrary, kRemoved}},
      // Velune's data and references.
      {"Velune's comment on the second copy: the bare first goes",
       {{100, 1}},
       {row(1, 100), row(2, 100, "velune")},
       {kRemoved, kLibrary}},
      {"a comment on both copies: neither goes",
       {{100, 1}},
       {row(1, 100, "velune"), row(2, 100, "velune")},
       {kLibrary, kVelune}},
      {"a replay refers to the second copy: the first goes",
       {{100, 1}},
       {row(1, 100), row(2, 100, "referenced")},
       {kRemoved, kLibrary}},
      {"both copies referenced: neither goes",
       {{100, 1}},
       {row(1, 100, "referenced"), row(2, 100, "referenced")},
       {kLibrary, kReference}},
      {"both, with Velune's data and a reference",
       {{100, 1}},
       {row(1, 100, "velune"), row(2, 100, "velune referenced")},
       {kLibrary, kVelune}},
      {"three copies, one commented: two bare ones go",
       {{100, 1}},
       {row(1, 100), row(2, 100), row(3, 100, "velune")},
       {kRemoved, kRemoved, kLibrary}},
      // Times moved by a file system's 2-second steps.
      {"the file's time moved a second earlier",
       {{100, 1}},
       {row(1, 101), row(2, 101)},
       {kLibrary, kRemoved}},
      {"two seconds either way", {{100, 1}}, {row(1, 98), row(2, 102)}, {kLibrary, kRemoved}},
      {"three seconds later is another time: the first row stands for the file",
       {{100, 1}},
       {row(1, 103), row(2, 103)},
       {kLibrary, kLater}},
      {"earlier rows stand for a file before later ones",
       {{100, 1}},
       {row(1, 500), row(2, 50)},
       {kLater, kLibrary}},
      {"three seconds earlier is another time",
       {{100, 1}},
       {row(1, 97), row(2, 100)},
       {kEarlier, kLibrary},
       {kRemoved, kLibrary}},
      {"two files' times moved past each other: the first import's rows stand for both",
       {{102, 2}, {101, 1}},
       {row(1, 100), row(2, 100), row(3, 103), row(4, 100), row(5, 100), row(6, 103)},
       {kLibrary, kLibrary, kLibrary, kRemoved, kRemoved, kRemoved}},
      {"a row near two files' times stands for the one left free",
       {{100, 1}, {104, 1}},
       {row(1, 102), row(2, 100)},
       {kLibrary, kLibrary}},
      // Other times.
      {"an import before the file was rewritten",
       {{200, 1}},
       {row(1, 100), row(2, 200)},
       {kEarlier, kLibrary},
       {kRemoved, kLibrary}},
      {"an earlier row stands for a holding no row at its time stands for",
       {{200, 1}, {300, 1}},
       {row(1, 100), row(2, 200)},
       {kLibrary, kLibrary}},
      {"an earlier copy with Velune's data",
       {{200, 1}},
       {row(1, 100, "velune"), row(2, 200)},
       {kVelune, kLibrary}},
      {"of two earlier rows, the commented one stands for the holding left over",
       {{200, 1}, {300, 1}},
       {row(1, 100), row(2, 150, "velune"), row(3, 200)},
       {kEarlier, kLibrary, kLibrary},
       {kRemoved, kLibrary, kLibrary}},
      {"a later row", {{100, 1}}, {row(1, 100), row(2, 500)}, {kLibrary, kLater}},
      {"a time that is no whole number",
       {{100, 1}},
       {row(1, std::nullopt), row(2, 100), row(3, 100)},
       {kUnknown, kLibrary, kRemoved}},
      // As many rows as the library holds the line always stay.
      {"a rewritten file's line skipped because an older row stands for it",
       {{100, 1}, {200, 1}},
       {row(1, 100), row(2, 100)},
       {kLibrary, kLibrary}},
      {"earlier copies go only down to the library's count",
       {{200, 2}},
       {row(1, 100), row(2, 100), row(3, 200)},
       {kLibrary, kEarlier, kLibrary},
       {kLibrary, kRemoved, kLibrary}},
      {"a line the library does not hold",
       {},
       {row(1, 100), row(2, 100), row(3, std::nullopt)},
       {kLibrary, kLibrary, kUnknown}},
      {"times at the ends of the range",
       {{INT64_MAX, 1}, {INT64_MIN, 1}},
       {row(1, INT64_MAX), row(2, INT64_MAX - 1), row(3, INT64_MIN + 2), row(4, INT64_MIN)},
       {kLibrary, kRemoved, kLibrary, kRemoved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both modes run for every case, so one without a second list also proves that the switch
    // changes nothing for it.
    for (const bool earlier_going : {false, true}) {
      SCOPED_TRACE(earlier_going ? "earlier copies removed" : "earlier copies left");
      // An empty second list means the same fates in both modes, so a case cannot use it to expect
      // no rows at all.
      const std::vector<RowFate>& expected =
          earlier_going && !c.fates_earlier_going.empty() ? c.fates_earlier_going : c.fates;
      // Fates are gathered in the order the decisions come back, which must be the order of the
      // case's rows for the comparison to hold.
      std::vector<RowFate> fates;
      for (const RowDecision& d : decide_line(LineFacts{c.held, c.rows}, earlier_going))
        fates.push_back(d.fate);
      EXPECT_EQ(names(fates), names(expected));
    }
  }
}

// A copy at a file's time is counted on that time's score file; the library's rows say which
// holding they stand for.
TEST(RepairRuleTest, ARowAtAFilesTimeNamesThatTime) {
  // Rows at 101 and 199 each lie one second from a file's time and fill the single places at 100
  // and 200. The row at 99 is near 100 as well, but finds that place taken.
  const std::vector<RowDecision> decisions =
      decide_line(LineFacts{{{100, 1}, {200, 1}}, {row(1, 101), row(2, 199), row(3, 99)}}, false);
  // Stops the test here on a wrong count, since the lines below index three decisions.
  ASSERT_EQ(decisions.size(), 3u);
  // The time reported is the file's 100, not the row's own 101.
  EXPECT_EQ(decisions[0].held_time, 100);
  EXPECT_EQ(decisions[1].held_time, 200);
  EXPECT_EQ(decisions[2].fate, RowFate::Removed);
  // A surplus row still names the file's time it matched, which is what lets it be counted on that
  // file.
  EXPECT_EQ(decisions[2].held_time, 100);
}

}  // namespace
}  // namespace pelta
