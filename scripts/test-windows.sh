#!/usr/bin/env bash
# Builds the Windows program and its tests with MinGW-w64 and runs the tests under Wine.
#   scripts/test-windows.sh
# Installs what is missing first (the cross compiler, Wine, what the SQLite amalgamation is made
# with, and Xvfb, xdotool and tmux for the test of the dialogs), then configures and builds the
# windows preset (build/windows/pelta2velune.exe) and
# runs CTest with a Wine prefix of its own in build/windows/wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build test windows
# The SQLite source is fetched through a private copy of the system's apt sources, which needs
# the system's package lists (scripts/fetch-sqlite-source.sh).
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
$SUDO apt-get update -qq

cmake --preset windows
cmake --build --preset windows -j2

# One Wine server for the whole run, started before the prefix is prepared: otherwise every
# test program pays for starting a server, or CTest waits for one that never ends.
export WINEPREFIX="$PWD/build/windows/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts in a new prefix
# The server and the programs that wineboot leaves running must not hold on to this script's
# output, or whoever reads it would wait for them.
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
ctest --preset windows
