#!/usr/bin/env bash
# Runs the ci and sanitize suites (or the presets named) five times each, every test until it
# fails (ctest --repeat until-fail:5): a test that passes only now and then shows up here. Not
# part of CI's every run; run it while the machine is busy, e.g. while another preset builds.
#   bash scripts/repeat-tests.sh [preset...]
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
((${#presets[@]})) || presets=(ci sanitize)
bash scripts/install-deps.sh build test

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j2
  ctest --preset "$preset" --repeat until-fail:5
done
