#!/usr/bin/env bash
# Installs what is missing, builds the importer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target pelta2velune
exec ./build/release/pelta2velune
