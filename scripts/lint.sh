#!/usr/bin/env bash
# Static checks: clang-format (the checked-in .clang-format) over every C++ file in the
# repository, and clang-tidy (the checked-in .clang-tidy) over src/ and fuzz/. Any finding fails.
# clang-tidy reads the compile commands of the fuzz preset, which compiles with clang 16.
#   bash scripts/lint.sh [format|tidy]   (both when not named)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}

if [[ $what == all || $what == format ]]; then
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-16 --dry-run --Werror
  echo "clang-format: no finding"
fi

if [[ $what == all || $what == tidy ]]; then
  cmake --preset fuzz >/dev/null
  # The libFuzzer header is only found by the fuzz targets' own flags, which the database has.
  run-clang-tidy-16 -quiet -p build/fuzz -j2 "$PWD/(src|fuzz)/" >build/fuzz/clang-tidy.log 2>&1 ||
    { grep -E -A3 '(warning|error):' build/fuzz/clang-tidy.log >&2 || cat build/fuzz/clang-tidy.log >&2; exit 1; }
  echo "clang-tidy: no finding"
fi
