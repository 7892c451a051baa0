#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the formatting and
# clang-tidy checks, the release build with warnings as errors and libstdc++ assertions, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target for 30
# seconds (a short regression run; scripts/fuzz.sh takes a longer time), the Windows build
# under Wine, and then the three packages made from those builds, installed and used as a player
# would (scripts/package.sh, scripts/check-packages.sh), the portable program also under the
# end-to-end suite, and made once more from a clean clone elsewhere to show that the same commit
# gives the same bytes (scripts/check-reproducible.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test analysis

bash scripts/lint.sh

cmake --preset ci
cmake --build --preset ci -j2
ctest --preset ci

cmake --preset sanitize
cmake --build --preset sanitize -j2
ctest --preset sanitize

bash scripts/fuzz.sh 30

bash scripts/test-windows.sh

bash scripts/package.sh
# The portable program (made by package.sh) under the whole end-to-end, terminal and desktop
# suites, and its stand-ins for newer glibc functions.
cmake --build --preset portable -j2 --target e2e_tests older_glibc_tests launch_desktop_entry
ctest --preset portable
bash scripts/check-packages.sh
# The same packages, byte for byte, from a second clean clone of the commit built elsewhere.
bash scripts/check-reproducible.sh
