#!/usr/bin/env bash
# The benchmark of the import options, on the installations that bench/run.sh makes (made here
# when missing), in both journal modes, each against floors measured in the same run:
#   atomic  --atomic into a fresh database      vs  find + sha1sum + the sqlite3 tool running
#                                                   the same INSERTs inside one transaction
#   repeat  --skip-existing over the library
#           already imported (nothing to insert) vs  --dry-run over the same library
#   memory  peak of that repeat run              vs  peak of --atomic into a fresh database plus
#                                                   150 bytes per row already there
#   default the import without options, once, at the sizes in DEFAULT_AT (default 50000) in
#           DELETE mode, for the speed-up of --atomic over it
#
# Usage: bash bench/options.sh [SIZE...]      (default: 1000 10000 50000)
# Environment: BENCH_DIR (default build/bench), JOURNALS (default "delete wal"), REPEAT (runs of
#              each, the fastest counts; default 3), DEFAULT_AT (sizes with a default run)
# Prints a table and writes it to $BENCH_DIR/options.md. Wants a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test

sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000 50000)
bench_dir=$(realpath -m "${BENCH_DIR:-build/bench}")
read -r -a journals <<<"${JOURNALS:-delete wal}"
read -r -a default_at <<<"${DEFAULT_AT:-50000}"
repeat=${REPEAT:-3}

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target pelta2velune make_pelta >/dev/null
program=$PWD/build/release/pelta2velune
make_pelta=$PWD/build/release/bench/make_pelta
mkdir -p "$bench_dir"

source bench/lib.sh

smallest_peak() { sort -g -k3 "$work/$1.runs" | head -n1 | cut -d' ' -f3; }
run_import() {  # run_import NAME DB OPTION...: the importer over the full library, headless
  local name=$1 db=$2
  shift 2
  timed "$name" "$program" --pelta "$work/full" --db "$db" --no-wait --quiet "$@" >/dev/null
}

results=$bench_dir/options.md
{
  echo "# pelta2velune options benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores, Linux $(uname -r), $(stat -f -c %T "$bench_dir") file system," \
    "SQLite $(sqlite3 --version | cut -d' ' -f1)."
  echo
  echo "| score files | journal | rows | --atomic s | floors s (find + sha1sum + sqlite3 in one transaction) | atomic / floors | default s | default / atomic | repeat --skip-existing s | --dry-run s | repeat / dry run | repeat peak KiB | limit KiB |"
  echo "|---:|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$results"

for n in "${sizes[@]}"; do
  work=$bench_dir/n$n
  make_installation "$n"
  rm -f "$work"/*.runs
  rows=$(field imported_rows "$work/full.txt")
  awk -v rows="$rows" 'BEGIN {
    print "BEGIN;"
    for (i = 1; i <= rows; i++)
      printf "INSERT INTO Scores(score,crit,near,miss,gauge,gameflags,replay,timestamp,chart_hash) VALUES(%d,0,0,1,0.755,1,%c%c,1600000000,%c0123456789abcdef0123456789abcdef01234567%c);\n", i, 39, 39, 39, 39
    print "COMMIT;"
  }' >"$work/atomic-inserts.sql"
  find "$work/full" -type f -print0 | xargs -0 cat >/dev/null
  for ((r = 0; r < repeat; r++)); do
    timed find find "$work/full/score" -name '*.pts' >/dev/null
    timed sha1sum xargs -d '\n' sha1sum <"$work/charts.list" >/dev/null
  done

  for journal in "${journals[@]}"; do
    echo "$n score files, journal mode $journal ..." >&2
    rm -f "$work"/sqlite3-atomic.runs "$work"/atomic.runs "$work"/repeat.runs "$work"/dry.runs
    for ((r = 0; r < repeat; r++)); do
      fresh_db "$work/floor.db" "$journal"
      timed sqlite3-atomic sqlite3 "$work/floor.db" <"$work/atomic-inserts.sql" >/dev/null
      fresh_db "$work/atomic.db" "$journal"
      run_import atomic "$work/atomic.db" --atomic
      imported=$(sqlite3 "$work/atomic.db" "SELECT count(*) FROM Scores")
      [[ "$imported" == "$rows" ]] || { echo "imported $imported rows, expected $rows" >&2; exit 1; }
    done
    # The library is imported now: a repeat run finds every row there already.
    for ((r = 0; r < repeat; r++)); do
      run_import repeat "$work/atomic.db" --skip-existing
      run_import dry "$work/atomic.db" --dry-run
    done
    after=$(sqlite3 "$work/atomic.db" "SELECT count(*) FROM Scores")
    [[ "$after" == "$rows" ]] || { echo "the repeat run inserted rows: $after" >&2; exit 1; }

    atomic=$(fastest atomic 1)
    floors=$(calc %.4f "$(fastest find 1) + $(fastest sha1sum 1) + $(fastest sqlite3-atomic 1)")
    default="-" speedup="-"
    if [[ "$journal" == delete && " ${default_at[*]} " == *" $n "* ]]; then
      echo "$n score files: one import without options (slow: a commit per row) ..." >&2
      fresh_db "$work/default.db" "$journal"
      rm -f "$work/default.runs"
      run_import default "$work/default.db"
      default=$(fastest default 1)
      speedup=$(calc %.1f "$default / $atomic")
    fi
    limit=$(($(smallest_peak atomic) + 150 * rows / 1024))
    printf '| %s | %s | %s | %.2f | %s (%s + %s + %s) | %s | %s | %s | %.2f | %.2f | %s | %s | %s |\n' \
      "$n" "$journal" "$rows" "$atomic" "$floors" "$(fastest find 1)" "$(fastest sha1sum 1)" \
      "$(fastest sqlite3-atomic 1)" "$(calc %.3f "$atomic / $floors")" "$default" "$speedup" \
      "$(fastest repeat 1)" "$(fastest dry 1)" "$(calc %.3f "$(fastest repeat 1) / $(fastest dry 1)")" \
      "$(smallest_peak repeat)" "$limit" >>"$results"
  done
done
cat >>"$results" <<EOF

Goals: --atomic within 1.2x of its floors and at least 50x faster than the default run at
50,000 score files in DELETE mode; a repeat run with --skip-existing within 1.2x of the dry run;
the repeat run's peak no more than the peak of --atomic into a fresh database plus 150 bytes per
row already present. Times are wall seconds, the fastest of $repeat runs; peaks the smallest.
EOF
cat "$results"
