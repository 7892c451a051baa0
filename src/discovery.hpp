// Finding the score files below the Pelta root and the chart each belongs to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "run_end.hpp"

namespace pelta {

// How a failure names an entry of the score folder.
inline constexpr std::string_view kEntryPlace = "the entry";

struct ImportJob {
  std::string score_path;
  std::string chart_path;
};

// What the walk of the score folder found: the jobs, and the parts it could not read, whose score
// files (if any) are missing from the jobs.
struct Discovery {
  std::vector<ImportJob> jobs;
  std::vector<platform::WalkError> walk_failures;  // in walk order
  // The links below the score folder that are no score file, whatever they lead to: the walk
  // never follows them. In walk order.
  std::vector<std::string> links;
};

// Walks root/score and returns a job for every entry whose name ends with ".pts", in walk order.
// A part of the walk that cannot be read is kept as a walk failure and the walk goes on; a score
// folder that does not exist gives no jobs and no failure. A name that is not valid UTF-8, or a
// selected entry fewer than three levels below the score folder, ends the run, naming the entry.
// With failures given, such an entry is only added to them (no diagnostic) and the walk goes on.
Discovery discover_jobs(const std::string& root, std::vector<RunEnded>* failures = nullptr);

// The score files behind the links below root/score (links, as discover_jobs found them), which
// no import reads: the walk starts at each link, follows it, and follows no link below it. Each
// file named like a score file three or more levels below the score folder, with a name that is
// UTF-8, is a job, its chart mapped as for a score file at its path; others are passed over. A
// link that leads nowhere holds nothing; a part that cannot be read is a walk failure.
Discovery discover_behind_links(const std::string& root, const std::vector<std::string>& links);

// root/songs/ followed by the last three components of entry_path with every ".pts" made ".ptc".
// Ends the run when entry_path lies fewer than three levels below score_folder.
std::string chart_path_for(std::string_view root, std::string_view score_folder,
                           std::string_view entry_path);

}  // namespace pelta
