// Makes a realistic Pelta installation for the benchmark and describes it.
//
//   make_pelta ROOT SCORE_FILES [--seed N] [--no-charts] [--unaccepted] [--large-charts N]
//              [--chart-list FILE]
//
// --no-charts writes only the score folder; --unaccepted writes every score line with a prefix
// that is not accepted; --large-charts makes N of the charts 3 and 9 MiB in turn (long songs),
// spread evenly; --chart-list writes the chart of every job whose chart exists, one path per line
// (a chart shared by several jobs appears once for each, as the import reads it again).
// Prints the description as name=value lines.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "pelta_tree.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: make_pelta ROOT SCORE_FILES [--seed N] [--no-charts] [--unaccepted] "
                 "[--large-charts N] [--chart-list FILE]\n";
    return 2;
  }
  pelta::test::PeltaTreeOptions options;
  const std::string root = argv[1];
  options.score_files = std::stoull(argv[2]);
  std::string chart_list;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      options.seed = std::stoull(argv[++i]);
    } else if (arg == "--no-charts") {
      options.write_charts = false;
    } else if (arg == "--unaccepted") {
      options.accepted = false;
    } else if (arg == "--large-charts" && i + 1 < argc) {
      options.large_charts = std::stoull(argv[++i]);
    } else if (arg == "--chart-list" && i + 1 < argc) {
      chart_list = argv[++i];
    } else {
      std::cerr << "make_pelta: unknown argument " << arg << "\n";
      return 2;
    }
  }
  try {
    pelta::test::PeltaTree tree = pelta::test::make_pelta_tree(root, options);
    if (!chart_list.empty()) {
      std::ofstream out(chart_list);
      for (const std::string& path : tree.hashed_charts) out << path << '\n';
      if (!out) throw std::runtime_error("cannot write " + chart_list);
    }
    std::cout << "score_files=" << tree.score_files << "\nrows=" << tree.rows
              << "\nimported_rows=" << tree.imported_rows << "\ncharts=" << tree.charts
              << "\nmissing_jobs=" << tree.missing_jobs << "\nhashed_bytes=" << tree.hashed_bytes
              << "\nlargest_chart=" << tree.largest_chart << "\n";
  } catch (const std::exception& e) {
    std::cerr << "make_pelta: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
