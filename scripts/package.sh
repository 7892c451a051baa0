#!/usr/bin/env bash
# Builds the three packages into dist/, all named with the project's version, and their checksums:
#   dist/pelta2velune_<version>-1_amd64.deb           the Linux package (program in /usr/bin,
#                                                     manual page, bash completion)
#   dist/pelta2velune-<version>-linux-x86_64.tar.gz   the portable Linux program (needs only
#                                                     glibc 2.34 or later) with its texts, icon
#                                                     and desktop entries
#   dist/pelta2velune-<version>-windows-x64.zip       the Windows program with its texts
#   dist/SHA256SUMS                                   the SHA-256 of each, as `sha256sum -c` reads
# Installs what is missing first, then builds the program with the ci, portable and windows
# presets and runs CPack's deb, linux-tarball and windows-zip presets (cmake/packaging.cmake says
# what goes in). dist/ is emptied first, so it holds this build's files only.
#
# Two runs on one commit give the same bytes, from any clone, at any time, under any umask, locale
# or time zone (scripts/check-reproducible.sh proves it): every time inside the packages is the
# commit's (SOURCE_DATE_EPOCH, unless it is set already), the programs carry no build path
# (-ffile-prefix-map) and the Windows program no link time, and each package is made again from
# CPack's files with its members sorted, owned by root and with fixed modes
# (cmake/reproducible-package.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build windows package

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || true)
  if [[ -z $SOURCE_DATE_EPOCH ]]; then
    echo "package.sh: no commit to take the packages' time from;" \
      "set SOURCE_DATE_EPOCH (seconds since 1970)" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH

# The builds that carry SQLite inside make it from Debian's source package, fetched through a
# private copy of the system's apt sources, which needs the system's package lists
# (scripts/fetch-sqlite-source.sh); a build folder that has it already needs nothing fetched.
for preset in portable windows; do
  if [[ ! -s build/$preset/sqlite/sqlite3.c || ! -s build/$preset/sqlite/sqlite3.h ]]; then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq
    break
  fi
done

rm -rf dist
mkdir dist
cmake --preset ci >/dev/null
# The manual page, the completion, the changelog and the copyright file go into the .deb too.
cmake --build --preset ci -j2 --target pelta2velune package-docs
cpack --preset deb

cmake --preset portable >/dev/null
cmake --build --preset portable -j2 --target pelta2velune
cpack --preset linux-tarball

cmake --preset windows >/dev/null
cmake --build --preset windows -j2 --target pelta2velune
cpack --preset windows-zip

# CPack's staging folder, not a package.
rm -rf dist/_CPack_Packages
version=$(sed -nE 's/^project\(pelta2velune VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
(cd dist && sha256sum -- "pelta2velune_${version}-1_amd64.deb" \
  "pelta2velune-${version}-linux-x86_64.tar.gz" "pelta2velune-${version}-windows-x64.zip" \
  >SHA256SUMS)
# The commit the packages were made from, and whether the checkout had changes besides it, for
# the check that makes them again from the commit (scripts/check-reproducible.sh).
made_from=$(git rev-parse HEAD 2>/dev/null || echo none)
git diff --quiet HEAD -- 2>/dev/null && made_from+=" clean" || made_from+=" changed"
echo "$made_from" >build/dist-made-from
ls -l dist/
cat dist/SHA256SUMS
