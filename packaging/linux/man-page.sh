#!/usr/bin/env bash
# Makes the manual page pelta2velune(1) from the program's own --help and --version, so that the
# page cannot say other than the program: help2man turns --help into the page, and the include
# file adds what --help has no room for (the scripted run, the environment, the files, the
# examples).
#   man-page.sh PROGRAM INCLUDE CHANGELOG PAGE
# writes PAGE and, compressed as Debian installs it, PAGE.gz. The page is dated with the newest
# entry of CHANGELOG (the package's Debian changelog), so that a rebuild makes the same page.
# help2man is shown --help with its option groups gathered under "Options:" (the first heading
# whose next line is an option starts them) and "Exit status:" as a section of its own.
set -euo pipefail
program=$(realpath "$1")
include=$2
changelog=$3
page=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/pelta2velune-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/rearrange.awk" <<'AWK'
{ line[NR] = $0 }
END {
  for (i = 1; i <= NR; i++) {
    if (!options && line[i] ~ /^[^ ].*:$/ && line[i + 1] ~ /^ +-/) {
      print "Options:"
      options = 1
    }
    if (line[i] == "Exit status:") print "*Exit status*"
    else print line[i]
  }
}
AWK

# help2man runs a program named like the page; this one answers for the real one.
{
  echo '#!/bin/sh'
  printf 'if [ "$1" = --help ]; then %q --help | awk -f %q; exit; fi\n' "$program" \
    "$work/rearrange.awk"
  printf 'exec %q "$@"\n' "$program"
} >"$work/pelta2velune"
chmod +x "$work/pelta2velune"

released=$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)
SOURCE_DATE_EPOCH=$(date -d "$released" +%s)
export SOURCE_DATE_EPOCH
help2man --no-info --no-discard-stderr --section 1 --manual "User Commands" \
  --name "import Pelta scores into Velune's score database" --include "$include" \
  --output "$work/page" "$work/pelta2velune"
mv "$work/page" "$page"
gzip -9n <"$page" >"$page.gz.new"
mv "$page.gz.new" "$page.gz"
