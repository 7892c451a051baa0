#!/usr/bin/env bash
# Reads the resources back out of the built Windows program and checks what Explorer shows of it:
# the version resource (product name, description, copyright, and the project's version both as
# numbers and as text), the manifest's version, and the application icon at 16, 32, 48 and 256
# pixels.
# Usage: resources_test.sh WINDRES PROGRAM.exe VERSION
set -euo pipefail
windres=$1
program=$2
version=$3

fail() { echo "resources test FAILED: $*" >&2; exit 1; }

resources=$("$windres" -i "$program" -O rc) || fail "$windres could not read $program"

IFS=. read -r major minor patch <<<"$version"
grep -qx " FILEVERSION $major, $minor, $patch, 0" <<<"$resources" ||
  fail "FILEVERSION is not $version"
grep -qx " PRODUCTVERSION $major, $minor, $patch, 0" <<<"$resources" ||
  fail "PRODUCTVERSION is not $version"
expect_value() {  # expect_value NAME TEXT
  grep -qxF "      VALUE \"$1\", \"$2\"" <<<"$resources" || fail "$1 is not \"$2\""
}
expect_value ProductName pelta2velune
expect_value FileVersion "$version"
expect_value ProductVersion "$version"
expect_value OriginalFilename pelta2velune.exe
expect_value FileDescription "Imports Pelta scores into Velune's score database"
copyright='^      VALUE "LegalCopyright", "Copyright \(c\) the pelta2velune authors'
grep -qE "$copyright" <<<"$resources" ||
  fail "LegalCopyright does not name the pelta2velune authors"

# The application manifest names the program with the same version (windres doubles its quotes).
grep -qF "<assemblyIdentity type=\"\"win32\"\" name=\"\"pelta2velune\"\" version=\"\"$version.0\"\"/>" \
  <<<"$resources" || fail "the manifest does not name version $version.0"

# The icon group lists its images as "width height colors pad"; 256 is written as 0.
sizes=$(sed -n '/^\/\* Type: group icon/,/^END/p' <<<"$resources" |
  sed -nE 's/^ *"\\([0-7]{3})\\([0-7]{3})\\000\\000", 1, 32,.*/\1/p' |
  while read -r octal; do echo $((8#$octal)); done | paste -sd' ')
[[ "$sizes" == "16 32 48 0" ]] || fail "the icon's sizes are \"$sizes\", expected 16 32 48 256"
echo "ok: version $version (also in the manifest), product, description, copyright, the icon"
