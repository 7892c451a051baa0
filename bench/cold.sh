#!/usr/bin/env bash
# The cold-cache benchmark: the import from a library no program has read since the machine
# started, against the same import from the page cache, each against floors measured in the same
# run on the same files. Uses the installations that bench/run.sh makes (made here when missing).
#
# Cold means every chart and score file evicted from the page cache before each cold run
# (posix_fadvise(POSIX_FADV_DONTNEED) on each, bench/page_cache.cpp); folders and inodes stay
# cached. At every size, warm:
#   atomic   --atomic into a fresh database
#   alone    the same with every file read at the run's turn (PELTA2VELUNE_READERS=0: no
#            reading pipeline)
#   dry      --dry-run over the same library (and its alone twin)
#   reader   bench/page_cache read: every chart and score file read in import order, with the
#            next 64 files asked for ahead (POSIX_FADV_WILLNEED)
#   openssl  `openssl dgst -sha1` over the charts, on one core;  find  the walk
# and at the sizes in COLD_AT (default 10000) the import (atomic and alone) and the reader cold;
# at the sizes in DEFAULT_AT (default 50000) the import without options, warm, once, and at
# DEFAULT_COLD_AT (default 10000) cold and warm once each.
#
# Usage: bash bench/cold.sh [SIZE...]        (default: 10000 50000)
# Environment: BENCH_DIR (default build/bench), REPEAT (runs of each; default 3), COLD_AT,
#              DEFAULT_AT, DEFAULT_COLD_AT. The journal mode is DELETE throughout.
# Prints medians and ratios and writes them to $BENCH_DIR/cold.md. The load average at the start
# of each size is noted: on a shared machine, read the ratios rather than the times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

sizes=("$@")
((${#sizes[@]})) || sizes=(10000 50000)
bench_dir=$(realpath -m "${BENCH_DIR:-build/bench}")
repeat=${REPEAT:-3}
read -r -a cold_at <<<"${COLD_AT-10000}"
read -r -a default_at <<<"${DEFAULT_AT-50000}"
read -r -a default_cold_at <<<"${DEFAULT_COLD_AT-10000}"

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target pelta2velune make_pelta page_cache >/dev/null
program=$PWD/build/release/pelta2velune
make_pelta=$PWD/build/release/bench/make_pelta
page_cache=$PWD/build/release/bench/page_cache
mkdir -p "$bench_dir"

source bench/lib.sh

# median NAME FIELD: a field (1 wall, 2 cpu, 3 peak) of the median run of NAME, by wall time.
median() {
  local count
  count=$(wc -l <"$work/$1.runs")
  sort -g "$work/$1.runs" | sed -n "$(((count + 1) / 2))p" | cut -d' ' -f"$2"
}
in_list() { [[ " $2 " == *" $1 "* ]]; }
evict() { "$page_cache" evict <"$work/evict.list"; }
import() {  # import NAME [LAUNCHER...] -- OPTION...: the importer into a fresh database
  local name=$1 launcher=()
  shift
  while [[ $1 != -- ]]; do launcher+=("$1"); shift; done
  shift
  fresh_db "$work/cold.db" delete
  timed "$name" "${launcher[@]}" "$program" --pelta "$work/full" --db "$work/cold.db" \
    --no-wait --quiet "$@" >/dev/null
  if [[ " $* " != *" --dry-run "* ]]; then
    local imported
    imported=$(sqlite3 "$work/cold.db" "SELECT count(*) FROM Scores")
    [[ "$imported" == "$rows" ]] || { echo "imported $imported rows, expected $rows" >&2; exit 1; }
  fi
}
readonly alone=(env PELTA2VELUNE_READERS=0)

results=$bench_dir/cold.md
{
  echo "# pelta2velune cold-cache benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores, Linux $(uname -r), $(stat -f -c %T "$bench_dir") file system," \
    "SQLite $(sqlite3 --version | cut -d' ' -f1), $(openssl version | cut -d' ' -f1-2)."
  echo "Median of $repeat runs, wall seconds; peak resident KiB of the median run."
  echo
  echo "| score files | load | run | warm s | cold s | cold / warm | peak KiB |"
  echo "|---:|---:|---|---:|---:|---:|---:|"
} >"$results"

for n in "${sizes[@]}"; do
  work=$bench_dir/n$n
  make_installation "$n"
  rm -f "$work"/*.runs
  rows=$(field imported_rows "$work/full.txt")
  find "$work/full/score" -name '*.pts' -type f >"$work/scores.list"
  cat "$work/charts.list" "$work/scores.list" >"$work/read.list"
  sort -u "$work/read.list" >"$work/evict.list"
  load=$(cut -d' ' -f1 /proc/loadavg)
  cold=false default=false default_cold=false
  in_list "$n" "${cold_at[*]}" && cold=true
  in_list "$n" "${default_at[*]}" && default=true
  in_list "$n" "${default_cold_at[*]}" && default_cold=true

  echo "$n score files: $repeat rounds (load $load) ..." >&2
  for ((r = 0; r < repeat; r++)); do
    if $cold; then
      evict && timed reader-cold "$page_cache" read <"$work/read.list"
      evict && import atomic-cold -- --atomic
      evict && import alone-cold "${alone[@]}" -- --atomic
    fi
    "$page_cache" read <"$work/read.list"  # everything cached again
    timed reader-warm "$page_cache" read <"$work/read.list"
    timed openssl xargs -d '\n' openssl dgst -sha1 <"$work/charts.list" >/dev/null
    timed find find "$work/full/score" -name '*.pts' >/dev/null
    import atomic-warm -- --atomic
    import alone-warm "${alone[@]}" -- --atomic
    import dry-warm -- --dry-run
    import alone-dry-warm "${alone[@]}" -- --dry-run
  done
  if $default_cold; then
    echo "$n score files: the import without options, cold and warm (slow: a commit per row) ..." >&2
    evict && import default-cold --
    import default-warm --
    evict && import alone-default-cold "${alone[@]}" --
    import alone-default-warm "${alone[@]}" --
  elif $default; then
    echo "$n score files: the import without options, warm (slow: a commit per row) ..." >&2
    import default-warm --
  fi

  line() {  # line RUN WARM-NAME [COLD-NAME]
    local warm cold_s="" ratio=""
    warm=$(median "$2" 1)
    if [[ -n "${3:-}" && -s "$work/$3.runs" ]]; then
      cold_s=$(median "$3" 1)
      ratio=$(calc %.2f "$cold_s / $warm")
    fi
    printf '| %s | %s | %s | %.2f | %s | %s | %s |\n' "$n" "$load" "$1" "$warm" "$cold_s" "$ratio" \
      "$(median "$2" 3)" >>"$results"
  }
  line "--atomic" atomic-warm atomic-cold
  line "--atomic, read alone" alone-warm alone-cold
  line "--dry-run" dry-warm
  line "--dry-run, read alone" alone-dry-warm
  [[ -s "$work/default-warm.runs" ]] && line "no option" default-warm default-cold
  [[ -s "$work/alone-default-warm.runs" ]] &&
    line "no option, read alone" alone-default-warm alone-default-cold
  line "reader, 64 files ahead" reader-warm reader-cold
  line "openssl dgst -sha1 (charts)" openssl
  line "find (walk)" find

  # The goals, as ratios of medians.
  atomic_warm=$(median atomic-warm 1) reader_warm=$(median reader-warm 1)
  {
    echo
    echo "$n score files:"
    if $cold; then
      atomic_cold=$(median atomic-cold 1) reader_cold=$(median reader-cold 1)
      # The warm import's work other than reading: its time less what reading the same files
      # from the page cache takes.
      other=$(calc %.4f "$atomic_warm - $reader_warm")
      echo "- --atomic cold / warm: $(calc %.2f "$atomic_cold / $atomic_warm") (goal at most 1.25)"
      echo "- --atomic cold / (reader cold + warm import less warm reading = $reader_cold + $other):" \
        "$(calc %.2f "$atomic_cold / ($reader_cold + $other)") (goal at most 1.5)"
    fi
    if [[ -s "$work/default-warm.runs" ]]; then
      echo "- no option / --atomic, warm: $(calc %.1f "$(median default-warm 1) / $atomic_warm") (goal at least 50 at 50,000)"
    fi
    floor=$(calc %.4f "$(median openssl 1) + $(median find 1)")
    echo "- --dry-run warm / (openssl + find = $floor): $(calc %.2f "$(median dry-warm 1) / $floor") (goal at most 1.3)"
    echo "- peak KiB --atomic / read alone: $(median atomic-warm 3) / $(median alone-warm 3)"
  } >>"$results.goals"
done
cat "$results.goals" >>"$results"
rm -f "$results.goals"
cat "$results"
