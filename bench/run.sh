#!/usr/bin/env bash
# The importer's benchmark: imports realistic Pelta installations of 1,000, 10,000 and 50,000
# score files into fresh Velune databases, and sets each phase against its floor measured in the
# same run on the same files:
#   walk    the importer with every chart missing: walk, failed opens, report     vs  find
#   hash    the importer with no accepted line, minus the walk: open, read and
#           hash every chart, date and read every score file                      vs  sha1sum
#   insert  the complete import minus the run with no accepted line               vs  sqlite3
# The sqlite3 tool runs as many INSERT statements as the import makes rows, each its own
# transaction, into a fresh database of the same journal mode with the default synchronous
# setting; its runs alternate with the import runs, so that both meet the same machine.
#
# Usage: bash bench/run.sh [SIZE...]          (default: 1000 10000 50000)
# Environment: BENCH_DIR (default build/bench), JOURNALS (default "delete wal"),
#              REPEAT (pairs of sqlite3 and import runs; default 3, 2 above 10,000)
# Every time is the fastest of its runs. Prints a table and writes it to $BENCH_DIR/results.md.
# Not part of the tests: it takes about 20 minutes and wants a quiet machine (fsync times move
# with whatever else the machine's disk is doing).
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

source bench/lib.sh

# import NAME ROOT JOURNAL: one headless run into a fresh database, the answers on standard
# input, the output dropped.
import() {
  fresh_db "$work/import.db" "$3"
  printf '%s\n%s\n\n' "$2" "$work/import.db" >"$work/answers"
  DISPLAY="" WAYLAND_DISPLAY="" timed "$1" "$program" <"$work/answers" >/dev/null
}

floor_run() {  # floor_run JOURNAL: the sqlite3 tool runs the INSERT statements
  fresh_db "$work/floor.db" "$1"
  timed sqlite3 sqlite3 "$work/floor.db" <"$work/inserts.sql" >/dev/null
}

results=$bench_dir/results.md
{
  echo "# pelta2velune benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
    "Linux $(uname -r), $(stat -f -c %T "$bench_dir") file system, SQLite $(sqlite3 --version | cut -d' ' -f1)."
  echo
  echo "| score files | journal | load | rows | wall s | rows/s | us per score file | CPU s (floors) | peak KiB | limit KiB | walk s (find) | hash s (sha1sum) | insert s (sqlite3) | total / floors |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|---:|"
} >"$results"

for n in "${sizes[@]}"; do
  repeat=${REPEAT:-$((n > 10000 ? 2 : 3))}
  work=$bench_dir/n$n
  if [[ ! -s "$work/full.txt" ]]; then
    echo "Making an installation of $n score files in $work" >&2
    rm -rf "$work"
    mkdir -p "$work"
    "$make_pelta" "$work/full" "$n" --chart-list "$work/charts.list" >"$work/full.tmp"
    # The same score files with no accepted line, and the real charts: hashing without inserts.
    "$make_pelta" "$work/hash" "$n" --no-charts --unaccepted >/dev/null
    ln -s ../full/songs "$work/hash/songs"
    # The same score folder and no charts at all: the walk and the failed opens only.
    mkdir -p "$work/walk" "$work/empty"
    ln -s ../full/score "$work/walk/score"
    mv "$work/full.tmp" "$work/full.txt"
  fi
  rm -f "$work"/*.runs
  rows=$(field imported_rows "$work/full.txt")
  largest=$(field largest_chart "$work/full.txt")
  awk -v rows="$rows" 'BEGIN {
    for (i = 1; i <= rows; i++)
      printf "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) VALUES(%d,0,0,1,0.755,1,%c%c,1600000000,%c0123456789abcdef0123456789abcdef01234567%c);\n", i, 39, 39, 39, 39
  }' >"$work/inserts.sql"
  # Everything in the page cache, for the floors and the importer alike.
  find "$work/full" -type f -print0 | xargs -0 cat >/dev/null

  echo "$n score files: the walk and the hashing ..." >&2
  for ((r = 0; r < 3; r++)); do
    timed find find "$work/full/score" -name '*.pts' >/dev/null
    timed sha1sum xargs -d '\n' sha1sum <"$work/charts.list" >/dev/null
    import walk "$work/walk" delete
    import hash "$work/hash" delete
    import baseline "$work/empty" delete
  done
  walk=$(fastest walk 1) find_floor=$(fastest find 1)
  hash=$(fastest hash 1) sha1_floor=$(fastest sha1sum 1)
  hash_phase=$(calc %.4f "$hash - $walk")
  baseline=$(sort -g -k3 "$work/baseline.runs" | head -n1 | cut -d' ' -f3)

  for journal in "${journals[@]}"; do
    echo "$n score files, journal mode $journal: $repeat pairs of sqlite3 and import ..." >&2
    load=$(cut -d' ' -f1 /proc/loadavg)
    rm -f "$work"/sqlite3.runs "$work"/full.runs
    for ((r = 0; r < repeat; r++)); do
      # Each pair in the other order, so that neither side always follows the other.
      if ((r % 2 == 0)); then floor_run "$journal"; fi
      import full "$work/full" "$journal"
      imported=$(sqlite3 "$work/import.db" "SELECT count(*) FROM Scores")
      [[ "$imported" == "$rows" ]] || { echo "imported $imported rows, expected $rows" >&2; exit 1; }
      if ((r % 2 == 1)); then floor_run "$journal"; fi
    done
    full=$(fastest full 1) cpu=$(fastest full 2) peak=$(fastest full 3)
    insert_floor=$(fastest sqlite3 1)
    floors=$(calc %.4f "$find_floor + $sha1_floor + $insert_floor")
    floors_cpu=$(calc %.2f "$(fastest find 2) + $(fastest sha1sum 2) + $(fastest sqlite3 2)")
    insert_phase=$(calc %.4f "$full - $hash")
    limit=$((baseline + 4096 + (2 * largest + 500 * n) / 1024))
    printf '| %s | %s | %s | %s | %.2f | %.0f | %.0f | %s (%s) | %s | %s | %s (%s) %sx | %s (%s) %sx | %s (%s) %sx | %s |\n' \
      "$n" "$journal" "$load" "$rows" "$full" "$(calc %.0f "$rows / $full")" \
      "$(calc %.0f "$full * 1e6 / $n")" "$cpu" "$floors_cpu" "$peak" "$limit" \
      "$walk" "$find_floor" "$(calc %.2f "$walk / $find_floor")" \
      "$hash_phase" "$sha1_floor" "$(calc %.2f "$hash_phase / $sha1_floor")" \
      "$insert_phase" "$insert_floor" "$(calc %.2f "$insert_phase / $insert_floor")" \
      "$(calc %.3f "$full / $floors")" >>"$results"
  done
done
cat >>"$results" <<EOF

Times are wall seconds, the fastest of their runs; CPU is user + system seconds of the fastest
import, and in brackets of the three floors together. The load is the one-minute load average
when the pairs of sqlite3 and import runs began (the benchmark's own runs before count in it,
about 1 on an otherwise idle machine). Peak is the import's peak resident size (GNU
time); its limit is the baseline (the smallest peak of the importer importing zero jobs) plus
4 MiB (SQLite's page cache and the digest library's tables, which every import pays once and the
baseline never does) plus twice the largest chart plus 500 bytes per score file.
EOF
cat "$results"
