#!/usr/bin/env bash
# Builds the three packages into dist/, all named with the project's version:
#   dist/pelta2velune_<version>-1_amd64.deb           the Linux package (program in /usr/bin,
#                                                     manual page, bash completion)
#   dist/pelta2velune-<version>-linux-x86_64.tar.gz   the portable Linux program (needs only
#                                                     glibc 2.34 or later) with its texts, icon
#                                                     and desktop entries
#   dist/pelta2velune-<version>-windows-x64.zip       the Windows program with its texts
# Installs what is missing first, then builds the program with the ci, portable and windows
# presets and runs CPack's deb, linux-tarball and windows-zip presets (cmake/packaging.cmake says
# what goes in). The portable build also makes the tests that scripts/check-packages.sh runs on
# the unpacked tarball.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build windows package
# The Windows build fetches the SQLite source through a private copy of the system's apt
# sources, which needs the system's package lists (scripts/fetch-sqlite-source.sh).
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq

mkdir -p dist
cmake --preset ci >/dev/null
# The manual page, the completion, the changelog and the copyright file go into the .deb too.
cmake --build --preset ci -j2 --target pelta2velune package-docs
cpack --preset deb

cmake --preset portable >/dev/null
cmake --build --preset portable -j2 --target pelta2velune e2e_tests \
  older_glibc_tests launch_desktop_entry
cpack --preset linux-tarball

cmake --preset windows >/dev/null
cmake --build --preset windows -j2 --target pelta2velune
cpack --preset windows-zip

# CPack's staging folder, not a package.
rm -rf dist/_CPack_Packages
ls -l dist/
