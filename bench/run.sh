#!/usr/bin/env bash
# The importer's benchmark: imports realistic Pelta installations of 1,000, 10,000 and 50,000
# score files into fresh Velune databases, and sets each phase against its floor measured in the
# same run on the same files:
#   walk    the importer with every chart missing (walk, failed opens, report)  vs  find
#   hash    the importer with no accepted line, minus the walk                  vs  sha1sum
#   insert  the complete import, minus the two above                            vs  sqlite3
# The sqlite3 tool inserts as many rows, each statement its own transaction, into a database of
# the same journal mode with the default synchronous setting, as the importer does.
#
# Usage: bash bench/run.sh [SIZE...]          (default: 1000 10000 50000)
# Environment: BENCH_DIR (default build/bench), JOURNALS (default "delete wal"),
#              REPEAT (runs of each measurement, the fastest counts; default 3, 1 above 10,000)
# Prints a table and writes it to $BENCH_DIR/results.md. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000 50000)
bench_dir=$(realpath -m "${BENCH_DIR:-build/bench}")
read -r -a journals <<<"${JOURNALS:-delete wal}"

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target pelta2velune make_pelta >/dev/null
program=$PWD/build/release/pelta2velune
make_pelta=$PWD/build/release/bench/make_pelta
mkdir -p "$bench_dir"

readonly kSchema="CREATE TABLE Scores(id INTEGER PRIMARY KEY, score INTEGER, crit INTEGER,
  near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER,
  chart_hash TEXT, comment TEXT)"

# seconds COMMAND...: runs it and prints its wall time in seconds.
seconds() {
  local start=$EPOCHREALTIME
  "$@"
  echo "$EPOCHREALTIME $start" | awk '{printf "%.4f\n", $1 - $2}'
}

# fastest N COMMAND...: the shortest wall time of N runs.
fastest() {
  local n=$1 best="" t i
  shift
  for ((i = 0; i < n; i++)); do
    t=$(seconds "$@")
    best=$(echo "$t ${best:-$t}" | awk '{print ($1 < $2) ? $1 : $2}')
  done
  echo "$best"
}

fresh_db() {  # fresh_db PATH JOURNAL
  rm -f "$1" "$1-journal" "$1-wal" "$1-shm"
  sqlite3 "$1" "$kSchema; PRAGMA journal_mode=$2;" >/dev/null
}

# import ROOT DB [PEAK_FILE]: one headless run, the answers on standard input, output dropped.
import() {
  local peak=${3:-/dev/null}
  printf '%s\n%s\n\n' "$1" "$2" |
    env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f %M -o "$peak" "$program" >/dev/null
}

# measure_import N ROOT JOURNAL: the fastest of N runs, each into a fresh database; the peak
# memory of the last run goes to $work/peak.
measure_import() {
  local n=$1 root=$2 journal=$3 best="" t i
  for ((i = 0; i < n; i++)); do
    fresh_db "$work/import.db" "$journal"
    t=$(seconds import "$root" "$work/import.db" "$work/peak")
    best=$(echo "$t ${best:-$t}" | awk '{print ($1 < $2) ? $1 : $2}')
  done
  echo "$best"
}

# measure_floor N JOURNAL: the fastest of N runs of the sqlite3 tool over the insert statements,
# each into a fresh database.
measure_floor() {
  local n=$1 journal=$2 best="" t i
  for ((i = 0; i < n; i++)); do
    fresh_db "$work/floor.db" "$journal"
    t=$(seconds sh -c "sqlite3 '$work/floor.db' <'$work/inserts.sql' >/dev/null")
    best=$(echo "$t ${best:-$t}" | awk '{print ($1 < $2) ? $1 : $2}')
  done
  echo "$best"
}

field() { grep "^$1=" "$2" | cut -d= -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
results=$bench_dir/results.md
{
  echo "# pelta2velune benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
    "$(uname -r), file system $(stat -f -c %T "$bench_dir"), SQLite $(sqlite3 --version | cut -d' ' -f1)." \
    "Load average before: $load_before."
  echo
  echo "| score files | journal | rows | wall s | rows/s | us/score file | peak KiB | memory limit KiB | walk s (find) | hash s (sha1sum) | insert s (sqlite3) | total / floors |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---|---|---|---:|"
} >"$results"

for n in "${sizes[@]}"; do
  repeat=${REPEAT:-$((n > 10000 ? 1 : 3))}
  work=$bench_dir/n$n
  if [[ ! -s "$work/full.txt" ]]; then
    echo "Making an installation of $n score files in $work" >&2
    rm -rf "$work"
    mkdir -p "$work"
    "$make_pelta" "$work/full" "$n" --chart-list "$work/charts.list" >"$work/full.txt"
    # The same score files with no accepted line, and the real charts: hashing without inserts.
    "$make_pelta" "$work/hash" "$n" --no-charts --unaccepted >/dev/null
    ln -s ../full/songs "$work/hash/songs"
    # The same score folder and no charts at all: the walk and the failed opens only.
    mkdir -p "$work/walk"
    ln -s ../full/score "$work/walk/score"
    mkdir -p "$work/empty"
  fi
  rows=$(field imported_rows "$work/full.txt")
  largest=$(field largest_chart "$work/full.txt")
  awk -v rows="$rows" 'BEGIN {
    for (i = 1; i <= rows; i++)
      printf "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) VALUES(%d,0,0,1,0.755,1,%c%c,1600000000,%c0123456789abcdef0123456789abcdef01234567%c);\n", i, 39, 39, 39, 39
  }' >"$work/inserts.sql"
  # Everything in the page cache, for the floors and the importer alike.
  find "$work/full" -type f -print0 | xargs -0 cat >/dev/null

  walk_floor=$(fastest 5 sh -c "find '$work/full/score' -name '*.pts' >/dev/null")
  hash_floor=$(fastest "$repeat" sh -c "xargs -d '\n' sha1sum <'$work/charts.list' >/dev/null")
  for journal in "${journals[@]}"; do
    echo "$n score files, journal mode $journal ..." >&2
    fresh_db "$work/import.db" "$journal"
    import "$work/empty" "$work/import.db" "$work/peak"
    baseline=$(tail -n1 "$work/peak")
    insert_floor=$(measure_floor "$repeat" "$journal")
    walk_time=$(measure_import "$repeat" "$work/walk" "$journal")
    hash_time=$(measure_import "$repeat" "$work/hash" "$journal")
    full_time=$(measure_import "$repeat" "$work/full" "$journal")
    peak=$(tail -n1 "$work/peak")
    imported=$(sqlite3 "$work/import.db" "SELECT count(*) FROM Scores")
    [[ "$imported" == "$rows" ]] || { echo "imported $imported rows, expected $rows" >&2; exit 1; }
    limit=$((baseline + (2 * largest + 400 * n) / 1024))
    hash_phase=$(awk -v a="$hash_time" -v b="$walk_time" 'BEGIN {printf "%.4f", a - b}')
    insert_phase=$(awk -v a="$full_time" -v b="$hash_time" 'BEGIN {printf "%.4f", a - b}')
    floors=$(awk -v a="$walk_floor" -v b="$hash_floor" -v c="$insert_floor" 'BEGIN {print a + b + c}')
    printf '| %s | %s | %s | %.2f | %.0f | %.0f | %s | %s | %s (%s) %s | %s (%s) %s | %s (%s) %s | %s |\n' \
      "$n" "$journal" "$rows" "$full_time" "$(ratio "$rows" "$full_time")" \
      "$(awk -v t="$full_time" -v n="$n" 'BEGIN {print t * 1e6 / n}')" \
      "$peak" "$limit (baseline $baseline)" \
      "$walk_time" "$walk_floor" "$(ratio "$walk_time" "$walk_floor")x" \
      "$hash_phase" "$hash_floor" "$(ratio "$hash_phase" "$hash_floor")x" \
      "$insert_phase" "$insert_floor" "$(ratio "$insert_phase" "$insert_floor")x" \
      "$(ratio "$full_time" "$floors")" >>"$results"
  done
done
echo >>"$results"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg). Times are the fastest of" \
  "${REPEAT:-3 (1 above 10,000)} runs, in seconds; memory is the peak resident size (GNU time)." \
  >>"$results"
cat "$results"
