#!/usr/bin/env bash
# Peak memory of the import with the reading threads, against the goal the README states (the
# baseline, the importer over an installation without score files, plus 4 MiB that every import
# pays once and the baseline never does, SQLite's page cache and the digest library's tables,
# plus twice the largest chart plus 500 bytes per score file) and against the same import read
# alone (PELTA2VELUNE_READERS=0: every file read at the run's turn). Libraries: 300 score files whose charts include eleven of
# 3 and 9 MiB (long songs) among charts of 16-96 KiB, and the installations of bench/run.sh.
#
# Usage: bash bench/memory.sh [SIZE...]        (default: 10000; the library of long songs always)
# Environment: BENCH_DIR (default build/bench), REPEAT (runs of each; default 3).
# Every run is `--atomic` into a fresh database, DELETE journal mode, from the page cache. Peak is
# the peak resident size in KiB (GNU time), the median of the runs. Prints a table and writes it
# to $BENCH_DIR/memory.md.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

sizes=("$@")
((${#sizes[@]})) || sizes=(10000)
bench_dir=$(realpath -m "${BENCH_DIR:-build/bench}")
repeat=${REPEAT:-3}

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target pelta2velune make_pelta >/dev/null
program=$PWD/build/release/pelta2velune
make_pelta=$PWD/build/release/bench/make_pelta
mkdir -p "$bench_dir"

source bench/lib.sh

# median_peak NAME: the median peak KiB of the runs of NAME.
median_peak() {
  local count
  count=$(wc -l <"$work/$1.runs")
  cut -d' ' -f3 "$work/$1.runs" | sort -n | sed -n "$(((count + 1) / 2))p"
}
import() {  # import NAME ROOT [ENV...]: --atomic into a fresh database
  local name=$1 root=$2
  shift 2
  fresh_db "$work/memory.db" delete
  timed "$name" env "$@" "$program" --pelta "$root" --db "$work/memory.db" --no-wait --quiet \
    --atomic >/dev/null
}

results=$bench_dir/memory.md
{
  echo "# pelta2velune peak memory, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores, Linux $(uname -r). Median of $repeat runs, peak resident KiB."
  echo
  echo "| library | baseline | with threads | read alone | goal's limit | threads within it |"
  echo "|---|---:|---:|---:|---:|---|"
} >"$results"

libraries=(long-songs "${sizes[@]}")
for library in "${libraries[@]}"; do
  if [[ $library == long-songs ]]; then
    n=300
    work=$bench_dir/long-songs
    if [[ ! -s "$work/full.txt" ]]; then
      rm -rf "$work" && mkdir -p "$work"
      "$make_pelta" "$work/full" 300 --large-charts 11 >"$work/full.tmp"
      mv "$work/full.tmp" "$work/full.txt"
    fi
  else
    n=$library
    work=$bench_dir/n$n
    make_installation "$n"
  fi
  rm -f "$work"/memory-*.runs
  mkdir -p "$work/empty/score"
  largest=$(field largest_chart "$work/full.txt")
  find "$work/full" -type f -print0 | xargs -0 cat >/dev/null
  echo "$library: $repeat rounds ..." >&2
  for ((r = 0; r < repeat; r++)); do
    import memory-baseline "$work/empty"
    import memory-threads "$work/full"
    import memory-alone "$work/full" PELTA2VELUNE_READERS=0
  done
  baseline=$(median_peak memory-baseline)
  threads=$(median_peak memory-threads)
  alone=$(median_peak memory-alone)
  limit=$((baseline + 4096 + (2 * largest + 500 * n) / 1024))
  verdict=yes
  ((threads <= limit)) || verdict=no
  printf '| %s (%s score files, largest chart %s KiB) | %s | %s | %s | %s | %s |\n' \
    "$library" "$n" "$((largest / 1024))" "$baseline" "$threads" "$alone" "$limit" "$verdict" \
    >>"$results"
done
cat "$results"
