#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the release build with
# warnings as errors, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the Windows build under Wine, and then the two packages made from those builds, installed and
# used as a player would (scripts/package.sh, scripts/check-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

cmake --preset ci
cmake --build --preset ci -j2
ctest --preset ci

cmake --preset sanitize
cmake --build --preset sanitize -j2
ctest --preset sanitize

bash scripts/test-windows.sh

bash scripts/package.sh
bash scripts/check-packages.sh
