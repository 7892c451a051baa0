#!/usr/bin/env bash
# Installs the Debian packages that the named groups need, and only those that are missing.
#   build:   compiler, CMake, SQLite, OpenSSL's libcrypto, GTK 3, CLI11, GoogleTest
#   test:    the sqlite3 tool, Xvfb and xdotool for the desktop test, tmux for the terminal test,
#            GNU time for the memory bounds of the end-to-end tests, openssl for a benchmark floor
#   analysis: clang 16 with libFuzzer for the fuzz targets, clang-tidy and clang-format
#   windows: the MinGW-w64 cross compiler, Wine, and what the SQLite amalgamation is made with
#            (which the portable Linux build needs too)
#   package: what CPack's .deb needs (dpkg-shlibdeps, file, help2man for the manual page), zip
#            for the ZIP, git for the commit's time, and what the package check uses
#            (desktop-file-validate, unzip, lintian, man and groff to render the page,
#            bash-completion to complete with the package's completion)
#   bench:   FUSE, for the benchmark's slow disk (a file system whose every read waits)
#   reproduce: what the check that two builds make the same packages needs: git to clone the
#            commit again, the locale sources for a locale of its own, and diffoscope (with xxd)
#            to show where two packages differ
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake ninja-build pkg-config libsqlite3-dev libssl-dev libgtk-3-dev libcli11-dev googletest libgtest-dev libgmock-dev libgcc-12-dev"
  [test]="sqlite3 xvfb xauth xdotool tmux imagemagick time openssl"
  [analysis]="clang-16 libclang-rt-16-dev libfuzzer-16-dev clang-tidy-16 clang-format-16 git"
  [windows]="g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev make gcc"
  [bench]="fuse3 libfuse3-dev pkg-config"
  [reproduce]="git locales diffoscope-minimal xxd"
  [package]="dpkg-dev file help2man desktop-file-utils unzip zip git lintian man-db groff-base bash-completion"
)

wanted=()
for group in "$@"; do
  [[ -n "${groups[$group]:-}" ]] || { echo "unknown package group: $group" >&2; exit 2; }
  read -r -a names <<<"${groups[$group]}"
  wanted+=("${names[@]}")
done

missing=()
for name in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$name")
done
((${#missing[@]} == 0)) && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
