#!/usr/bin/env bash
# The Windows program started from a folder whose path has spaces and non-ASCII letters, importing
# a Pelta installation and into a database that lie below that folder too: once with the paths
# written with backslashes, once with forward slashes. Checks the transcript (the missing chart
# is named by the chosen root, verbatim, joined with backslashes), the exit status and the rows.
#
# Usage: unicode_folder_test.sh WINE PROGRAM.exe [FOLDER_NAME]
# PROGRAM.exe is copied into the folder first, so that the program really starts from there.
# Runs under the Wine prefix in WINEPREFIX (the tests' own, see scripts/test-windows.sh).
set -euo pipefail

wine=$1
program=$(realpath "$2")
name=${3:-"Pelta Ünïcode 星屑"}
here=$(cd "$(dirname "$0")" && pwd)
# Wine turns Unix paths into Windows ones through the locale: it must be a UTF-8 one.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all
readonly kTimeout=120  # seconds for one run of the program under Wine

work=$(mktemp -d /tmp/pelta-unicode.XXXXXX)
trap 'rm -rf "$work"' EXIT
folder="$work/$name"
mkdir -p "$folder"
cp "$program" "$folder/pelta2velune.exe"
bash "$here/../../scripts/make-sample.sh" "$folder/sample" >/dev/null

fail() {
  echo "unicode folder test FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f")" >&2; cat -v "$f" >&2; }
  done
  exit 1
}

pelta="$folder/sample/pelta"
songs="$pelta/songs/Starter Pack"
expected_rows=$(
  first_normal=$(sha1sum <"$songs/First Light/normal.ptc" | cut -d' ' -f1)
  first_hard=$(sha1sum <"$songs/First Light/hard.ptc" | cut -d' ' -f1)
  night_hard=$(sha1sum <"$songs/Night Drive/hard.ptc" | cut -d' ' -f1)
  # The "easy" line in hard.pts names another chart and is not accepted.
  printf '%s\n' \
    "7654321|0|0|0|0.555|1|''|1712822400|'$night_hard'" \
    "8820000|0|0|0|0.8125|0|''|1709324100|'$first_normal'" \
    "9512345|0|0|1|0.965|0|''|1709324100|'$first_normal'" \
    "9900000|0|0|1|1.0|1|''|1709413230|'$first_hard'"
)

# import SEPARATOR: one run, with both paths written with SEPARATOR.
import() {
  local separator=$1 run="run-${1//\//slash}"
  run=${run//\\/backslash}
  local db="$folder/sample/$run.db"
  cp "$folder/sample/velune.db" "$db"
  local win_pelta="Z:${pelta//\//$separator}" win_db="Z:${db//\//$separator}"
  local status=0
  (cd "$folder" && printf '%s\n' "$win_pelta" "$win_db" '' |
    timeout "$kTimeout" "$wine" ./pelta2velune.exe >"$work/$run.out" 2>"$work/$run.err") ||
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
  [[ "$tail" =~ ^"The importer was unable to open the following charts:"$'\n'[^$'\n']+" (os error 3) "(.*)$'\n\nPress return to close...\n'$ ]] ||
    fail "$run: the closing texts differ"
  [[ "${BASH_REMATCH[1]}" == "$missing" ]] ||
    fail "$run: the missing chart is named \"${BASH_REMATCH[1]}\", expected \"$missing\""

  local rows
  rows=$(sqlite3 "$db" "SELECT score, crit, near, miss, gauge, gameflags, quote(replay),
    timestamp, quote(chart_hash) FROM Scores ORDER BY score")
  [[ "$rows" == "$expected_rows" ]] || fail "$run: rows differ:
$rows
expected:
$expected_rows"
  echo "ok: started in \"$name\", paths with \"$separator\": 4 rows, the missing chart named"
}

import '\'
import '/'
