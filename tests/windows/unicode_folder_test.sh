#!/usr/bin/env bash
# The Windows program started from a folder whose path has spaces and non-ASCII letters, importing
# the sample Pelta installation (scripts/make-sample.sh) that lies below that folder too, into a
# database there: once with the paths written with backslashes, once with forward slashes.
# Checks the transcript (the missing chart is named by the chosen root, verbatim, joined with
# backslashes), the exit status and the rows.
#
# Usage: unicode_folder_test.sh WINE PROGRAM.exe [--in-place]
# PROGRAM.exe is copied into a folder named "Pelta Ünïcode 星屑" first; with --in-place it runs
# where it is, whose folder must itself be named with a space and a non-ASCII letter (the
# unpacked ZIP in scripts/check-packages.sh). Runs under the Wine prefix in WINEPREFIX.
set -euo pipefail

wine=$1
program=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/sample_rows.sh"
# Wine turns Unix paths into Windows ones through the locale: it must be a UTF-8 one.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all
readonly kTimeout=120  # seconds for one run of the program under Wine

work=$(mktemp -d /tmp/pelta-unicode.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [[ ${3:-} == --in-place ]]; then
  folder=$(dirname "$program")
  [[ $folder == *" "* && $folder == *[![:ascii:]]* ]] ||
    { echo "unicode folder test: \"$folder\" has no space or no non-ASCII letter" >&2; exit 2; }
  exe=$(basename "$program")
  sample=$(mktemp -d "$folder/sample.XXXXXX")
  trap 'rm -rf "$work" "$sample"' EXIT
else
  folder="$work/Pelta Ünïcode 星屑"
  mkdir -p "$folder"
  cp "$program" "$folder/pelta2velune.exe"
  exe=pelta2velune.exe
  sample="$folder/sample"
fi
bash "$here/../../scripts/make-sample.sh" "$sample" >/dev/null
expected_rows=$(sample_expected_rows "$sample")

fail() {
  echo "unicode folder test FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f")" >&2; cat -v "$f" >&2; }
  done
  exit 1
}

# import SEPARATOR: one run, with both paths written with SEPARATOR.
import() {
  local separator=$1 run="run-${1//\//slash}"
  run=${run//\\/backslash}
  local db="$sample/$run.db"
  cp "$sample/velune.db" "$db"
  local win_pelta="Z:${sample//\//$separator}${separator}pelta" win_db="Z:${db//\//$separator}"
  local status=0
  (cd "$folder" && printf '%s\n' "$win_pelta" "$win_db" '' |
    timeout "$kTimeout" "$wine" "./$exe" >"$work/$run.out" 2>"$work/$run.err") ||
    status=$?
  ((status == 0)) || fail "$run: status $status"
  [[ -s "$work/$run.err" ]] && fail "$run: something on standard error"

  local out
  out=$(cat "$work/$run.out"; echo x)
  out=${out%x}
  [[ "$out" == $'select your pelta root\nselect your new db\n\r1 / 4 '* ]] ||
    fail "$run: the transcript does not begin with the prompts and the progress line"
  local last=${out%%$'\nDone\n'*}
  last=${last##*$'\r'}
  [[ "$last" == "4 / 4 "*" 100.00 % "*"/s" ]] || fail "$run: the last progress line is \"$last\""
  local missing="$win_pelta\\songs\\Starter Pack\\Lost Chart\\normal.ptc"
  local tail=${out#*$'\nDone\n'}
  local header="The importer was unable to open the following charts:"
  local ending=$'\n\nPress return to close...\n'
  [[ "$tail" =~ ^"$header"$'\n'[^$'\n']+" (os error 3) "(.*)"$ending"$ ]] ||
    fail "$run: the closing texts differ"
  [[ "${BASH_REMATCH[1]}" == "$missing" ]] ||
    fail "$run: the missing chart is named \"${BASH_REMATCH[1]}\", expected \"$missing\""

  local rows
  rows=$(sample_rows "$db")
  [[ "$rows" == "$expected_rows" ]] || fail "$run: rows differ:
$rows
expected:
$expected_rows"
  echo "ok: started in \"$folder\", paths with \"$separator\": 4 rows, the missing chart named"
}

import '\'
import '/'
