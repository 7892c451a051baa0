#!/usr/bin/env bash
# The slow-disk benchmark: the import from a library on a disk whose every read waits (a spinning
# disk's seek, a USB stick, a share over the network), cold and warm, against a reader that keeps
# many files in flight, for the Linux build and the Windows build under Wine.
#
# The disk is bench/slow_fs (FUSE, built when libfuse3 is installed: install-deps group bench),
# mounted by this script over the installation bench/make_pelta makes; every read waits DELAY_US
# and libfuse serves about ten at once. Cold means every chart and score file evicted from the page
# cache before the run (bench/page_cache evict); names and attributes stay cached. Each round
# runs, one after another so that the machine's moods spread over all of them:
#   reader-cold     bench/page_cache read: every file read in import order, 64 files asked for
#                   ahead (POSIX_FADV_WILLNEED), the disk's pace
#   atomic-cold     --atomic into a fresh database, cold;  atomic-warm  the same, warm
#   windows-cold    the Windows build (--atomic) under Wine, cold; windows-warm the same, warm
#   winreader-warm  bench/windows_reader under Wine, warm: walks, opens, reads and hashes every
#                   file below the installation, one after another; the Windows build's floor
# and once at the end the import without options, cold and warm (a commit per row), and once the
# import with every file read at the run's turn (PELTA2VELUNE_READERS=0), cold.
#
# Usage: bash bench/slow_disk.sh [SIZE]           (default 2000 score files)
# Environment: BENCH_DIR (default build/bench), REPEAT (rounds, default 3), DELAY_US (default
#              4000), WINDOWS (1, the default: build and measure the Windows build under Wine;
#              0: Linux only), ONCE (1, the default: the single runs at the end; 0: none).
# Needs root or a user allowed to mount FUSE file systems. Prints medians and ratios and writes
# them to $BENCH_DIR/slow_disk.md; the load average is noted, read the ratios on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-2000}
repeat=${REPEAT:-3}
delay=${DELAY_US:-4000}
windows=${WINDOWS:-1}
once=${ONCE:-1}
bench_dir=$(realpath -m "${BENCH_DIR:-build/bench}")

groups=(build test bench)
[[ $windows == 1 ]] && groups+=(windows)
bash scripts/install-deps.sh "${groups[@]}"
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target pelta2velune make_pelta page_cache slow_fs >/dev/null
program=$PWD/build/release/pelta2velune
make_pelta=$PWD/build/release/bench/make_pelta
page_cache=$PWD/build/release/bench/page_cache
slow_fs=$PWD/build/release/bench/slow_fs
if [[ $windows == 1 ]]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j2 --target pelta2velune windows_reader >/dev/null
  windows_program=$PWD/build/windows/pelta2velune.exe
  windows_reader=$PWD/build/windows/bench/windows_reader.exe
fi
mkdir -p "$bench_dir"

source bench/lib.sh
median() {  # median NAME: the wall seconds of the median run of NAME
  local count
  count=$(wc -l <"$work/$1.runs")
  sort -g "$work/$1.runs" | sed -n "$(((count + 1) / 2))p" | cut -d' ' -f1
}

work=$bench_dir/slow$n
make_installation "$n"
rm -f "$work"/*.runs
rows=$(field imported_rows "$work/full.txt")

# The slow disk over the installation's folder, unmounted however the script ends.
mount=$work/mnt
mkdir -p "$mount"
fusermount3 -u "$mount" 2>/dev/null || true
SLOW_FS_DELAY_US=$delay "$slow_fs" "$work" "$mount"
cleanup() {
  [[ $windows == 1 ]] && wineserver -k >/dev/null 2>&1
  fusermount3 -u "$mount" 2>/dev/null || true
}
trap cleanup EXIT
library=$mount/full
sed "s#^$work/full#$library#" "$work/charts.list" >"$work/slow-charts.list"
find "$library/score" -name '*.pts' -type f >"$work/slow-scores.list"
cat "$work/slow-charts.list" "$work/slow-scores.list" >"$work/slow-read.list"
sort -u "$work/slow-read.list" >"$work/slow-evict.list"
evict() { "$page_cache" evict <"$work/slow-evict.list"; }
check_rows() {
  local imported
  imported=$(sqlite3 "$work/slow.db" "SELECT count(*) FROM Scores")
  [[ "$imported" == "$rows" ]] || { echo "$1: imported $imported rows, expected $rows" >&2; exit 1; }
}
import() {  # import NAME [VARIABLE=VALUE...] -- OPTION...: the Linux build into a fresh database
  local name=$1 vars=()
  shift
  while [[ $1 != -- ]]; do vars+=("$1"); shift; done
  shift
  fresh_db "$work/slow.db" delete
  timed "$name" env "${vars[@]}" "$program" --pelta "$library" --db "$work/slow.db" --no-wait \
    --quiet "$@" >/dev/null
  check_rows "$name"
}

if [[ $windows == 1 ]]; then
  export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # One Wine server for every run, so that each run pays for its own process only.
  wineserver -p >/dev/null 2>&1
  wineboot -i >/dev/null 2>&1
  windows_library=$(winepath -w "$library")
  windows_db=$(winepath -w "$work/slow.db")
fi
windows_import() {  # windows_import NAME: the Windows build, --atomic, into a fresh database
  fresh_db "$work/slow.db" delete
  timed "$1" wine "$windows_program" --pelta "$windows_library" --db "$windows_db" --atomic \
    --no-wait --quiet >/dev/null
  check_rows "$1"
}

load=$(cut -d' ' -f1 /proc/loadavg)
echo "$n score files on a disk whose reads wait $delay us: $repeat rounds (load $load) ..." >&2
"$page_cache" read <"$work/slow-read.list"  # the attributes cached, as after the walk of a run
for ((r = 0; r < repeat; r++)); do
  evict && timed reader-cold "$page_cache" read <"$work/slow-read.list"
  evict && import atomic-cold -- --atomic
  import atomic-warm -- --atomic
  if [[ $windows == 1 ]]; then
    evict && windows_import windows-cold
    windows_import windows-warm
    timed winreader-warm wine "$windows_reader" "$windows_library" >/dev/null
  fi
done
if [[ $once == 1 ]]; then
  echo "Once: the import without options cold and warm, and every file read at its turn ..." >&2
  evict && import default-cold --
  import default-warm --
  evict && import alone-cold PELTA2VELUNE_READERS=0 -- --atomic
fi

results=$bench_dir/slow_disk.md
{
  echo "# pelta2velune slow-disk benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "$n score files ($(wc -l <"$work/slow-evict.list") files) through bench/slow_fs, every read" \
    "waiting $delay us; $(nproc) cores, load $load at the start. Median of $repeat runs, wall s."
  echo
  echo "| run | s |"
  echo "|---|---:|"
  for name in reader-cold atomic-cold atomic-warm windows-cold windows-warm winreader-warm \
    default-cold default-warm alone-cold; do
    [[ -s "$work/$name.runs" ]] && printf '| %s | %.2f |\n' "$name" "$(median "$name")"
  done
  echo
  reader=$(median reader-cold) cold=$(median atomic-cold) warm=$(median atomic-warm)
  pace=$(calc %.4f "($reader > $warm) ? $reader : $warm")
  echo "- --atomic cold / the disk's pace (the larger of reader-cold and atomic-warm):" \
    "$(calc %.2f "$cold / $pace") (goal at most 1.3)"
  if [[ $windows == 1 ]]; then
    wcold=$(median windows-cold) wwarm=$(median windows-warm) wreader=$(median winreader-warm)
    wpace=$(calc %.4f "($reader > $wwarm) ? $reader : $wwarm")
    echo "- Windows build cold / the larger of its warm run and reader-cold:" \
      "$(calc %.2f "$wcold / $wpace") (goal at most 1.5)"
    echo "- Windows build warm / windows_reader warm: $(calc %.2f "$wwarm / $wreader")" \
      "(goal at most 1.3)"
  fi
  if [[ -s "$work/default-cold.runs" ]]; then
    echo "- the import without options, cold - warm: $(calc %.2f "$(median default-cold) - \
$(median default-warm)") s"
  fi
} >"$results"
cat "$results"
