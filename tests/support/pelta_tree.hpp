// Realistic Pelta installations, made from a seed: score files at score/<pack>/<song>/<chart>.pts
// with a few accepted lines among others, some in players' folders one or two levels deeper
// (sharing their chart with another score file), and their charts at songs/<pack>/<song>/
// <chart>.ptc, some of them missing. The same options and seed always make the same tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelta::test {

struct PeltaTreeOptions {
  std::size_t score_files = 1000;
  std::uint64_t seed = 1;
  double missing_charts = 0.05;  // the share of charts that are never written
  double deeper = 0.1;           // the share of score files in players' folders
  std::size_t min_lines = 1;     // accepted lines per score file
  std::size_t max_lines = 5;
  std::size_t min_chart_bytes = 16 << 10;
  std::size_t max_chart_bytes = 96 << 10;
  // Charts of long songs among the others: this many, of 3 and 9 MiB in turn, spread evenly.
  std::size_t large_charts = 0;
  bool write_charts = true;  // false: only the score folder (its songs folder is elsewhere)
  // false: the same lines, but none of them accepted (a changed prefix), so no row comes of them.
  bool accepted = true;
};

struct PeltaTree {
  std::size_t score_files = 0;
  std::size_t rows = 0;            // accepted lines in all score files
  std::size_t imported_rows = 0;   // of those, the ones whose chart exists
  std::size_t charts = 0;          // chart files written (or that would be)
  std::size_t missing_jobs = 0;    // score files whose chart is missing
  std::uint64_t hashed_bytes = 0;  // chart bytes read by an import: each job reads its chart
  std::size_t largest_chart = 0;
  std::vector<std::string> hashed_charts;  // the chart of every job whose chart exists
};

// Writes the tree below root (which need not exist yet) and describes it.
PeltaTree make_pelta_tree(const std::string& root, const PeltaTreeOptions& options);

}  // namespace pelta::test
