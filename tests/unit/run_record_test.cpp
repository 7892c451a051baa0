/*
 * Builds RunRecord values by hand and compares the texts made from them: the CSV report, the
 * summary and the list of problems. Most tests start from the same three jobs, change one thing (a
 * rollback, unknown counts, some problems) and look for the effect in the output. The expected
 * texts are written out in full or in long pieces, so a change of wording, column width or line
 * ending shows up here. The record is filled in a fixed order: set_jobs first, then the entries of
 * records by index.
 */
#include "run_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace pelta {
namespace {

// Three jobs: one imported, one whose chart was missing, one that ended the run.
RunRecord three_jobs() {
  RunRecord run;
  // This has to come before the assignments below, which index records and rely on there being one
  // entry for each job.
  run.set_jobs({{"/p/score/a/b/one.pts", "/p/songs/a/b/one.ptc"},
                {"/p/score/a/c/two.pts", "/p/songs/a/c/two.ptc"},
                {"/p/score/a/d/three.pts", "/p/songs/a/d/three.ptc"}});
  // The numbers add up: 2 inserted and 1 skipped make the 3 accepted. Over all three jobs that
  // gives 3 + 0 + 2 = 5 accepted and 2 + 0 + 1 = 3 inserted, the totals the summary test expects.
  run.records[0] = {.outcome = JobOutcome::Imported,
                    .chart_hash = std::string(40, 'a'),
                    .timestamp = 1700000000,
                    .accepted = 3,
                    .inserted = 2,
                    .skipped = 1};
  run.records[1] = {.outcome = JobOutcome::ChartNotOpened,
                    .error = "No such file or directory (os error 2)"};
  // This job has an error and an inserted row, so a rollback must clear its count while its
  // outcome stays. The message mixes CR LF, a blank line and a final line break for the one-line
  // test.
  run.records[2] = {.outcome = JobOutcome::EndedTheRun,
                    .chart_hash = std::string(40, 'b'),
                    .timestamp = 1700000001,
                    .accepted = 2,
                    .inserted = 1,
                    .error = "first line\r\nsecond line\n\nthird\n"};
  return run;
}

TEST(RunRecordTest, AfterARollbackNoRecordClaimsARowOrAnImport) {
  RunRecord run = three_jobs();
  run.roll_back();
  // Before the rollback the sum was 2 + 1 = 3, so the row of the job that ended the run is taken
  // back too.
  EXPECT_EQ(run.total(&JobRecord::inserted), 0u);
  EXPECT_EQ(run.records[0].outcome, JobOutcome::RolledBack);
  EXPECT_EQ(run.records[1].outcome, JobOutcome::ChartNotOpened);
  EXPECT_EQ(run.records[2].outcome, JobOutcome::EndedTheRun);
  // Skipped rows were already there, and still are.
  EXPECT_EQ(run.total(&JobRecord::skipped), 1u);
  const std::string csv = report_csv(run);
  // The leading line break ties the match to the start of a record. The fields after the timestamp
  // are 0 inserted, 1 skipped, the outcome and an empty error.
  EXPECT_NE(csv.find("\r\n/p/score/a/b/one.pts,/p/songs/a/b/one.ptc," + std::string(40, 'a') +
                     ",1700000000,0,1,rolled back,\r\n"),
            std::string::npos)
      << csv;
  // The word may not occur anywhere in the report, the header included.
  EXPECT_EQ(csv.find("imported"), std::string::npos) << csv;
}

TEST(RunRecordTest, AnErrorFieldHoldsTheMessageOnOneLine) {
  const std::string csv = report_csv(three_jobs());
  // Each run of line breaks turns into a single space, and the break at the end leaves nothing
  // behind.
  EXPECT_TRUE(csv.ends_with(",ended the run,first line second line third\r\n")) << csv;
}

// The report is UTF-8 whatever the paths hold: a byte that is not part of a UTF-8 sequence is
// written as \xNN (as the messages write it), and everything that is text stays as it is, a line
// break inside a quoted field included.
TEST(RunRecordTest, TheReportIsUtf8WhateverBytesThePathsHold) {
  struct Case {
    std::string score_path;
    std::string error;
    std::string record;  // the record after the header
  };
  const std::string hash(40, 'c');
  const std::vector<Case> cases = {
      {"/p\xff/score/a/b/c.pts", "",
       "/p\\xFF/score/a/b/c.pts,/s.ptc," + hash + ",7,1,0,imported,\r\n"},
      {"/p\xc3/score/\xe2\x82/c.pts", "",
       "/p\\xC3/score/\\xE2\\x82/c.pts,/s.ptc," + hash + ",7,1,0,imported,\r\n"},
      // An unpaired surrogate, as a Windows name carries it in WTF-8.
      {"C:\\x\xed\xa0\x80.pts", "",
       "C:\\x\\xED\\xA0\\x80.pts,/s.ptc," + hash + ",7,1,0,imported,\r\n"},
      {"/p/\xc3\xa9t\xc3\xa9/\xe6\x9b\xb2.pts", "",
       "/p/\xc3\xa9t\xc3\xa9/\xe6\x9b\xb2.pts,/s.ptc," + hash + ",7,1,0,imported,\r\n"},
      {"/p/line\nbreak, comma.pts", "in /p/\xfe.pts",
       "\"/p/line\nbreak, comma.pts\",/s.ptc," + hash + ",7,1,0,imported,in /p/\\xFE.pts\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score_path);
    RunRecord run;
    run.set_jobs({{c.score_path, "/s.ptc"}});
    run.records[0] = {.outcome = JobOutcome::Imported,
                      .chart_hash = hash,
                      .timestamp = 7,
                      .accepted = 1,
                      .inserted = 1,
                      .error = c.error};
    const std::string csv = report_csv(run);
    EXPECT_TRUE(is_valid_utf8(csv));
    // The first CR LF ends the header. The path with a line break holds a bare LF, so it cannot be
    // mistaken for that end.
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), c.record);
  }
}

TEST(RunRecordTest, CountsThatCannotBeKnownAreNotShownAsNumbers) {
  RunRecord run = three_jobs();
  // A problem alone does not make the counts unknown: the summary still shows 2 + 0 + 1 = 3 rows
  // to insert.
  run.problems.push_back({"/v/scores.db", 0, "unwrapped a result holding an error: SqliteError"});
  const std::string known = summary_text(run, true, std::chrono::milliseconds(1500));
  EXPECT_NE(known.find("  Rows to insert:                  3\n"), std::string::npos) << known;

  // A text here is what switches both row counts to unknown, and it is quoted as the reason in the
  // last line of the summary. The accepted lines stay a number.
  run.counts_unknown = "the rows already in the database could not be read (SQLITE_BUSY)";
  const std::string summary = summary_text(run, true, std::chrono::milliseconds(1500));
  EXPECT_EQ(summary,
            "\nSummary of the dry run (nothing was written):\n"
            "  Score files found:                     3\n"
            "  Charts not opened:                     1\n"
            "  Accepted lines:                        5\n"
            "  Rows to insert:                  unknown\n"
            "  Rows to skip (already present):  unknown\n"
            "  Problems:                              1\n"
            "  Time:                              1.5 s\n"
            "  The rows to insert and to skip are unknown: the rows already in the database could "
            "not be read (SQLITE_BUSY).\n");
  // The report leaves both counts empty rather than guess them.
  EXPECT_NE(report_csv(run).find(",1700000000,,,imported,\r\n"), std::string::npos);
}

TEST(RunRecordTest, ProblemsNameTheirPathAndLine) {
  RunRecord run = three_jobs();
  run.problems = {{"/v/scores.db", 0, "the database's"},
                  {"/p/score/pack/take\xff.pts", 0, "an entry's"},
                  {"/p/score/a/d/three.pts", 7, "a line's"}};
  EXPECT_EQ(problems_text(run),
            "\nProblems the import would end on (3):\n"
            "/v/scores.db: the database's\n"
            "/p/score/pack/take\\xFF.pts: an entry's\n"
            "/p/score/a/d/three.pts:7: a line's\n");
}

}  // namespace
}  // namespace pelta
