#!/usr/bin/env bash
# Names exactly as the disk holds them, under Wine. A library copied from another system may hold
# names that the Win32 layer rewrites before they reach the disk: a trailing dot or space dropped,
# "nul", "con", "aux", "com1", "lpt1"... with any extension taken as devices. Each case below makes
# such a library with Unix names, runs the Windows program on it and checks that it gives the rows
# the files call for (each chart's SHA-1, each score file's time and its scores, as the Linux build
# gives them) or exits 2 before anything is opened; and that nothing else was left in the folder.
# The guard cases name the database's journal or log through another spelling of its folder, and
# the files the program writes are never named as Windows' own programs would misread them.
#
# Usage: names_as_on_disk_test.sh WINE PROGRAM.exe SHORT_NAME.exe
# Runs under the Wine prefix in WINEPREFIX.
set -euo pipefail

wine=$1
program=$(realpath "$2")
short_name=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
# Wine turns Unix paths into Windows ones through the locale: it must be a UTF-8 one.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all
readonly kTimeout=120  # seconds for one run under Wine; a device opened by mistake may never answer

work=$(mktemp -d /tmp/pelta-names.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# The Windows spelling of a Unix path, on Wine's drive Z:.
win() { printf 'Z:%s' "${1//\//\\}"; }

fail() {
  echo "FAILED: $case_name: $*" >&2
  for f in out err; do
    [[ -s $work/$f ]] && { echo "--- standard $f" >&2; cat -v "$work/$f" >&2; }
  done
  failures=$((failures + 1))
}

# A fresh case folder: lib (the library), velune.db (an empty database), and the expected rows.
begin() {
  case_name=$1
  folder="$work/$case_name"
  lib="$folder/lib"
  db="$folder/velune.db"
  mkdir -p "$lib/score" "$lib/songs"
  sqlite3 "$db" "CREATE TABLE Scores(
    id INTEGER PRIMARY KEY,
    score INTEGER, crit INTEGER, near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER,
    replay TEXT, timestamp INTEGER, chart_hash TEXT, comment TEXT);"
  expected=()
}

# job SCORE_PATH SCORE: a score file below lib/score with one accepted line, its own time, and its
# chart below lib/songs (the last three names, .pts made .ptc) with content of its own; the row it
# calls for is added to the expected rows.
seconds=1700000000
job() {
  local score_file="$lib/score/$1" chart rest
  rest=$(printf '%s' "$1" | awk -F/ '{print $(NF-2) "/" $(NF-1) "/" $NF}')
  chart="$lib/songs/${rest%.pts}.ptc"
  mkdir -p "$(dirname "$score_file")" "$(dirname "$chart")"
  printf 'chart of %s\r\n' "$1" >"$chart"
  printf 'normal,normal,normal,on,on,on=%s,0,0,50\n' "$2" >"$score_file"
  seconds=$((seconds + 1000))
  touch -d "@$seconds" "$score_file"
  expected+=("$2|$seconds|$(sha1sum <"$chart" | cut -d' ' -f1)")
}

rows_of() { sqlite3 "$1" 'SELECT score, timestamp, chart_hash FROM Scores ORDER BY score'; }
listing() { (cd "$folder" && find . -printf '%p %s\n' | LC_ALL=C sort); }

# run ARGS...: the program on the case's folder, bounded in time.
run() {
  status=0
  (cd "$folder" && timeout "$kTimeout" "$wine" "$program" --no-wait --quiet "$@" \
    </dev/null >"$work/out" 2>"$work/err") || status=$?
  ((status != 124)) || fail "the run did not end within $kTimeout s"
}

# imports PELTA_ARGUMENT [DB]: the import gives exactly the expected rows, says nothing on standard
# error, and leaves no file beside what was there.
imports() {
  local target=${2:-$db} before
  before=$(listing)
  run --pelta "$1" --db "$(win "$target")"
  ((status == 0)) || { fail "exit status $status"; return; }
  [[ -s $work/err ]] && fail "standard error is not empty"
  local want
  want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort -t'|' -k1,1n)
  [[ $(rows_of "$target") == "$want" ]] || fail "other rows than the files call for:
$(rows_of "$target")
expected:
$want"
  # The rows changed the database's size at most; no name was added or lost.
  diff <(sed 's/ [0-9]*$//' <<<"$before") <(listing | sed 's/ [0-9]*$//') >/dev/null ||
    fail "the folder holds other files afterwards:
$(diff <(sed 's/ [0-9]*$//' <<<"$before") <(listing | sed 's/ [0-9]*$//'))"
}

# refused PATTERN ARGS...: exit 2 with PATTERN in the message, before anything was opened: the
# folder, the database included, is byte for byte as it was.
refused() {
  local pattern=$1 before sum
  shift
  before=$(listing)
  sum=$(sha1sum <"$db")
  run "$@"
  ((status == 2)) || fail "exit status $status, not 2"
  grep -qF -- "$pattern" "$work/err" || fail "no '$pattern' in the message"
  [[ -s $work/out ]] && fail "standard output is not empty"
  [[ $(sha1sum <"$db") == "$sum" ]] || fail "the database changed"
  [[ $(listing) == "$before" ]] || fail "the folder changed:
$(diff <(echo "$before") <(listing))"
}

# 1. A folder with a trailing dot beside the one without: each is itself.
begin dot_beside_plain
job "P/dot./n.pts" 4
job "P/dot/n.pts" 5
imports "$(win "$lib")"

# 1. A trailing dot alone, a trailing space, several dots.
begin trailing_dot_or_space
job "P/Vol./n.pts" 6
job "P/sp /n.pts" 7
job "P/x../y. .pts" 8
imports "$(win "$lib")"

# 1. The same beyond the classic length limit, in a player's folder.
begin long_path
deep=$(printf 'p%.0s' {1..120})/$(printf 'q%.0s' {1..120})
job "$deep/P/dot./n.pts" 9
job "$deep/P/dot/n.pts" 10
imports "$(win "$lib")"

# 2. Device names with and without an extension, as folders, score files and charts.
begin device_names
score=10
for name in nul com1 aux con lpt1 prn COM9 Con; do
  job "P/$name/$name.pts" $((score += 1))
done
job "com1/aux.x/nul.x.pts" $((score += 1))
job "nul.x/con/lpt1.txt.pts" $((score += 1))
printf 'not a score file\n' >"$lib/score/P/con/con"
imports "$(win "$lib")"

# The database in a folder whose name ends with a dot, beside the one without: the rows go into
# the one named, and its journal lies beside it while it is written.
begin database_in_a_dot_folder
job "P/S/n.pts" 21
mkdir -p "$folder/db." "$folder/db"
cp "$db" "$folder/db./velune.db"
mv "$db" "$folder/db/velune.db"
untouched=$(sha1sum <"$folder/db/velune.db")
imports "$(win "$lib")" "$folder/db./velune.db"
[[ $(sha1sum <"$folder/db/velune.db") == "$untouched" ]] || fail "the other database changed"

# 4. --pelta with a trailing separator, verbatim or not, is the folder before it; messages join
# names with one separator.
begin trailing_separator
job "P/S/n.pts" 31
mkdir -p "$lib/score/P/gone"
printf 'normal,normal,normal,on,on,on=1,0,0,50\n' >"$lib/score/P/gone/n.pts"
for pelta in "$(win "$lib")\\" "\\\\?\\$(win "$lib")\\" "$(win "$lib")/"; do
  sqlite3 "$db" 'DELETE FROM Scores'
  imports "$pelta"
  grep -qF " ${pelta%?}\\songs\\P\\gone\\n.ptc" "$work/out" ||
    fail "--pelta '$pelta': the missing chart is not named with one separator"
done

# 4. --pelta with a trailing space: the folder of that name when there is one, otherwise a
# usage error that says so.
begin trailing_space
refused "(its name ends with a space)" --pelta "$(win "$lib") " --db "$(win "$db")"
refused "(its name ends with a dot)" --pelta "$(win "$lib")." --db "$(win "$db")"
mkdir -p "$folder/lib "
lib="$folder/lib "
job "P/S/n.pts" 41
imports "$(win "$lib")"

# 3. The report or the backup named as the database's journal or log through another spelling of
# its folder: refused before anything is opened, and no journal is taken for a hot one.
begin guard_spellings
mkdir -p "$folder/pelta library"
mv "$db" "$folder/pelta library/velune.db"
db="$folder/pelta library/velune.db"
job "P/S/n.pts" 51
short=$("$wine" "$short_name" "$(win "$folder/pelta library")" </dev/null | tr -d '\r') ||
  fail "no short name for the database's folder"
[[ $short == *"pelta library"* ]] && fail "the short name '$short' is the long one"
upper=$(win "$folder/PELTA LIBRARY")
slashes="Z:$folder/pelta library"
for spelling in "$short" "\\\\.\\$(win "$folder/pelta library")" "$upper" "$slashes"; do
  for companion in velune.db-journal velune.db-wal VELUNE.DB-JOURNAL; do
    for option in --backup= --report=; do
      refused "is the same file as" --pelta "$(win "$lib")" --db "$(win "$db")" \
        "$option$spelling\\$companion"
    done
  done
done
# Refused at the start, never after: with the database named plainly the import runs.
imports "$(win "$lib")" "$db"

# 7. A report or a backup whose name ends with a dot or a space: refused before anything is made,
# as Windows' own programs take such a file for another one ("del velune.db." deletes velune.db).
begin written_names_windows_misreads
job "P/S/n.pts" 61
for option in "--report=$(win "$folder/velune.db.")" "--backup=$(win "$folder/velune.db-wal.")" \
  "--report=$(win "$folder/velune.db-journal ")" "--report=$(win "$folder/r.csv.")" \
  "--backup=$(win "$folder/copy.db ")"; do
  refused "cannot be used: its name ends with a" --pelta "$(win "$lib")" --db "$(win "$db")" \
    "$option"
done
imports "$(win "$lib")"

# 8. The report named as the database's super-journal through another drive letter for the
# database's folder, or through a linked folder: refused as through the folder itself.
begin super_journal_spellings
job "P/S/n.pts" 71
ln -s "$folder" "$folder/linked"
dosdevices="${WINEPREFIX:-$HOME/.wine}/dosdevices"
drive=""
for letter in y x w v u t s r q p; do
  if [[ ! -e $dosdevices/$letter: && ! -L $dosdevices/$letter: ]]; then
    drive=$letter
    break
  fi
done
if [[ -n $drive ]]; then
  ln -s "$folder" "$dosdevices/$drive:"
  trap 'rm -f "$dosdevices/$drive:"; rm -rf "$work"' EXIT
fi
for report in "$(win "$folder/velune.db-mj12AB34")" "$(win "$folder/linked")\\velune.db-mj7" \
  ${drive:+"${drive^^}:\\velune.db-mj5E"} ${drive:+"${drive^^}:\\VELUNE.DB-MJ5E"}; do
  refused "is named as a super-journal of the database" --pelta "$(win "$lib")" \
    --db "$(win "$db")" "--report=$report"
done
[[ -n $drive ]] && rm -f "$dosdevices/$drive:"
[[ -n $drive ]] || fail "no free drive letter for the mapped folder"

# 9. A database deeper than SQLite's own Windows limit of 1,040 bytes of path: folders of
# non-Latin names, each three bytes a letter.
begin deep_database
job "P/S/n.pts" 81
deep=$folder
for level in 1 2 3 4 5 6 7 8 9 10; do
  deep+="/$level.$(printf 'データベースの保存先%.0s' 1 2 3 4)"
done
mkdir -p "$deep"
mv "$db" "$deep/velune.db"
bytes=$(printf '%s' "$deep/velune.db" | LC_ALL=C wc -c)
((bytes > 1100)) || fail "the deep database's path is only $bytes bytes long"
# The sqlite3 tool on Linux takes no path longer than 512 bytes: the rows are read from a copy.
run --pelta "$(win "$lib")" --db "$(win "$deep/velune.db")"
((status == 0)) || fail "importing into the deep database: exit status $status"
cp "$deep/velune.db" "$folder/copy.db"
[[ $(rows_of "$folder/copy.db") == "${expected[0]}" ]] || fail "other rows in the deep database"
# Its journal, a backup beside it and the backup's check work there too.
run --pelta "$(win "$lib")" --db "$(win "$deep/velune.db")" --skip-existing --atomic --backup
((status == 0)) || fail "importing again into the deep database: exit status $status"
backups=("$deep"/velune.backup-*.db)
[[ -f ${backups[0]} ]] || fail "no backup beside the deep database"
[[ $(ls "$deep") == velune.backup-*.db$'\n'velune.db ]] ||
  fail "other files beside the deep database: $(ls "$deep")"

if ((failures > 0)); then
  echo "names as on disk test: $failures failures" >&2
  exit 1
fi
echo "ok: every name imported as the disk holds it, every other spelling of the database's files refused"
