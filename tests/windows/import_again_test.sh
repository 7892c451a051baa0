#!/usr/bin/env bash
# The launcher of the Windows ZIP, "Import again (only new scores).cmd", as a player uses it after
# double-clicking pelta2velune.exe twice: beside the program in a folder named with spaces and
# non-ASCII letters, started by its own path from another folder (Wine starts a .cmd file as
# Explorer does), with the two paths typed in (headless, the choosers read standard input) and
# the return key. Afterwards the database holds the rows of one import, those of the first, and
# the backup beside it holds both imports. A copy of the launcher elsewhere says that it finds no
# program, and waits.
#
# Usage: import_again_test.sh WINE PROGRAM.exe LAUNCHER.cmd
# Runs under the Wine prefix in WINEPREFIX.
set -euo pipefail

wine=$1
program=$(realpath "$2")
launcher=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/sample_rows.sh"
# Wine turns Unix paths into Windows ones through the locale: it must be a UTF-8 one.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all
readonly kTimeout=120  # seconds for one run under Wine

work=$(mktemp -d /tmp/pelta-import-again.XXXXXX)
trap 'rm -rf "$work"' EXIT
folder="$work/Spiele für Pelta 星屑"
mkdir -p "$folder"
cp "$program" "$folder/pelta2velune.exe"
cp "$launcher" "$folder/"
name=$(basename "$launcher")
sample="$work/sample"
bash "$here/../../scripts/make-sample.sh" "$sample" >/dev/null
db="$sample/velune.db"
win_pelta="Z:${sample//\//\\}\\pelta"
win_db="Z:${db//\//\\}"

fail() {
  echo "import again test FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f")" >&2; cat -v "$f" >&2; }
  done
  exit 1
}

# start NAME PROGRAM: runs PROGRAM from /, answering both choosers and the wait for return.
start() {
  local status=0
  (cd / && printf '%s\n' "$win_pelta" "$win_db" '' |
    timeout "$kTimeout" "$wine" "$2" >"$work/$1.out" 2>"$work/$1.err") || status=$?
  ((status == 0)) || fail "$1: status $status"
}

expected=$(sample_expected_rows "$sample")
start first "$folder/pelta2velune.exe"
first=$(sample_rows "$db")
[[ $first == "$expected" ]] || fail "the first import left other rows"
start second "$folder/pelta2velune.exe"
[[ $(sqlite3 "$db" 'SELECT count(*) FROM Scores') == 8 ]] || fail "the second import did not double"
twice=$(sample_rows "$db")

start launcher "$folder/$name"
[[ -s "$work/launcher.err" ]] && fail "the launcher wrote to standard error"
rows=$(sample_rows "$db")
[[ $rows == "$first" ]] || fail "the launcher left other rows:
$rows
expected:
$first"
# The earliest rows stayed: those of the first import.
[[ $(sqlite3 "$db" 'SELECT group_concat(id) FROM Scores') == 1,2,3,4 ]] ||
  fail "the launcher kept other rows than those of the first import"
grep -qx 'Removed 4 duplicate rows.' "$work/launcher.out" || fail "no count of the removed rows"

backups=("$sample"/velune.backup-*Z.db)
((${#backups[@]} == 1)) && [[ -f ${backups[0]} ]] || fail "no backup beside the database"
[[ $(sample_rows "${backups[0]}") == "$twice" ]] ||
  fail "the backup does not hold the database as it was before"
grep -q "^Backed up the database to Z:.*\\\\velune.backup-[0-9]\{8\}T[0-9]\{6\}Z.db\$" \
  "$work/launcher.out" || fail "the backup is not named"
# A copy of the launcher away from the program finds none: it says so, waits for a key (here the
# end of input) and ends with status 127, touching nothing.
elsewhere="$work/Desktop"
mkdir -p "$elsewhere"
cp "$launcher" "$elsewhere/"
status=0
(cd / && timeout "$kTimeout" "$wine" "$elsewhere/$name" </dev/null >"$work/copy.out" \
  2>"$work/copy.err") || status=$?
((status == 127)) || fail "the copy elsewhere ended with status $status, not 127"
grep -q "pelta2velune.exe is not beside this file" "$work/copy.out" ||
  fail "the copy elsewhere does not say that the program is not beside it"
[[ $(sample_rows "$db") == "$first" ]] || fail "the copy elsewhere changed the rows"

echo "ok: \"$name\" started from \"$folder\" left the rows of one import and a backup;" \
  "a copy elsewhere says that the program is not beside it"
