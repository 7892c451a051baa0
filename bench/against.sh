#!/usr/bin/env bash
# The import of this tree against another build of it, the commit before a change for instance:
# whole processes in alternating pairs, warm (from the page cache) and cold (every chart and score
# file evicted before each run, bench/page_cache.cpp), on the installations of bench/run.sh.
#
# Usage: bash bench/against.sh REVISION [SIZE...]   (default sizes: 10000 50000)
#   REVISION is any git revision (main, a commit); it is built once, in release mode, in
#   $BENCH_DIR/rev-<commit>.
# Environment: BENCH_DIR (default build/bench), PAIRS (pairs of runs; default 9), OPTIONS (the
#   import's options; default --atomic), COLD_AT (sizes also timed cold; default 10000 50000).
# Prints, for each size and temperature, the median wall and CPU seconds of each build and the
# median of the pairs' ratios (this build over the other), and writes them to
# $BENCH_DIR/against.md. The ratios are what to read on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

revision=${1:?usage: bench/against.sh REVISION [SIZE...]}
shift
sizes=("$@")
((${#sizes[@]})) || sizes=(10000 50000)
bench_dir=$(realpath -m "${BENCH_DIR:-build/bench}")
pairs=${PAIRS:-9}
read -r -a options <<<"${OPTIONS:---atomic}"
read -r -a cold_at <<<"${COLD_AT-10000 50000}"

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target pelta2velune make_pelta page_cache >/dev/null
program=$PWD/build/release/pelta2velune
make_pelta=$PWD/build/release/bench/make_pelta
page_cache=$PWD/build/release/bench/page_cache
mkdir -p "$bench_dir"

# The other build, from the revision's own files.
commit=$(git rev-parse --verify "$revision^{commit}")
other_dir=$bench_dir/rev-${commit:0:12}
if [[ ! -x "$other_dir/build/release/pelta2velune" ]]; then
  echo "Building $revision ($commit) in $other_dir" >&2
  rm -rf "$other_dir" && mkdir -p "$other_dir"
  git archive "$commit" | tar -x -C "$other_dir"
  (cd "$other_dir" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j2 --target pelta2velune >/dev/null)
fi
other=$other_dir/build/release/pelta2velune

source bench/lib.sh

in_list() { [[ " $2 " == *" $1 "* ]]; }
# run NAME PROGRAM: one import into a fresh database, its figures appended to NAME.runs.
run() {
  fresh_db "$work/against.db" delete
  timed "$1" "$2" --pelta "$work/full" --db "$work/against.db" --no-wait --quiet "${options[@]}" \
    >/dev/null
}
# median NAME FIELD: the median of a field (1 wall, 2 cpu) of NAME's runs.
median() {
  local count
  count=$(wc -l <"$work/$1.runs")
  cut -d' ' -f"$2" "$work/$1.runs" | sort -g | sed -n "$(((count + 1) / 2))p"
}
# ratio_median A B FIELD: the median of the ratios of the runs of A and B, pair by pair.
ratio_median() {
  paste -d' ' "$work/$1.runs" "$work/$2.runs" |
    awk -v f="$3" '{print $f / $(f + 3)}' | sort -g |
    awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)]}'
}

results=$bench_dir/against.md
{
  echo "# pelta2velune against $revision (${commit:0:12}), $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores, Linux $(uname -r). Options: ${options[*]}. $pairs pairs, each in"
  echo "the other order than the one before; medians."
  echo
  echo "| score files | load | cache | this wall s | other wall s | wall ratio | this CPU s | other CPU s | CPU ratio |"
  echo "|---:|---:|---|---:|---:|---:|---:|---:|---:|"
} >"$results"

for n in "${sizes[@]}"; do
  work=$bench_dir/n$n
  make_installation "$n"
  find "$work/full/score" -name '*.pts' -type f >"$work/scores.list"
  sort -u "$work/charts.list" "$work/scores.list" >"$work/evict.list"
  temperatures=(warm)
  in_list "$n" "${cold_at[*]}" && temperatures+=(cold)
  for temperature in "${temperatures[@]}"; do
    rm -f "$work"/against-*.runs
    load=$(cut -d' ' -f1 /proc/loadavg)
    echo "$n score files, $temperature: $pairs pairs ..." >&2
    "$page_cache" read <"$work/evict.list"
    for ((p = 0; p < pairs; p++)); do
      for side in $( ((p % 2 == 0)) && echo "this other" || echo "other this"); do
        [[ $temperature == cold ]] && "$page_cache" evict <"$work/evict.list"
        if [[ $side == this ]]; then run against-this "$program"; else run against-other "$other"; fi
      done
    done
    printf '| %s | %s | %s | %.2f | %.2f | %s | %.2f | %.2f | %s |\n' "$n" "$load" "$temperature" \
      "$(median against-this 1)" "$(median against-other 1)" \
      "$(ratio_median against-this against-other 1)" \
      "$(median against-this 2)" "$(median against-other 2)" \
      "$(ratio_median against-this against-other 2)" >>"$results"
  done
done
cat "$results"
