# Sourced by the benchmark scripts: the Scores table of their databases and the helpers that
# time a run and read its figures back. The scripts set $work, the folder of the current size.

readonly kSchema="CREATE TABLE Scores(id INTEGER PRIMARY KEY, score INTEGER, crit INTEGER,
  near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER,
  chart_hash TEXT, comment TEXT)"

# timed NAME COMMAND...: runs COMMAND and appends "wall-seconds cpu-seconds peak-KiB" to
# $work/NAME.runs (the redirections of the call apply to COMMAND).
timed() {
  local name=$1 start end user sys peak
  shift
  start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$work/time.out" "$@"
  end=$EPOCHREALTIME
  read -r user sys peak < <(tail -n1 "$work/time.out")
  awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v m="$peak" \
    'BEGIN {printf "%.4f %.2f %d\n", e - s, u + y, m}' >>"$work/$name.runs"
}

# fastest NAME FIELD: a field (1 wall, 2 cpu, 3 peak) of the fastest run of NAME.
fastest() { sort -g "$work/$1.runs" | head -n1 | cut -d' ' -f"$2"; }

fresh_db() {  # fresh_db PATH JOURNAL
  rm -f "$1" "$1-journal" "$1-wal" "$1-shm"
  sqlite3 "$1" "$kSchema; PRAGMA journal_mode=$2;" >/dev/null
}

field() { grep "^$1=" "$2" | cut -d= -f2; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }

# make_installation N: an installation of N score files in $work/full, with its figures in
# $work/full.txt and its charts listed in $work/charts.list; made once and kept for later runs.
# The scripts set $make_pelta.
make_installation() {
  [[ -s "$work/full.txt" ]] && return 0
  echo "Making an installation of $1 score files in $work" >&2
  rm -rf "$work"
  mkdir -p "$work"
  "$make_pelta" "$work/full" "$1" --chart-list "$work/charts.list" >"$work/full.tmp"
  mv "$work/full.tmp" "$work/full.txt"
}
