#!/usr/bin/env bash
# Runs the importer inside a real terminal 60 columns wide (a detached tmux session) and checks
# that the progress line was drawn for that width: its last state fills 59 columns and fits on
# one screen line. On Windows the width is one less than the visible columns, so its line fills
# 58: the second argument says how many columns the line must fill.
# Usage: progress_in_tmux.sh PROGRAM [COLUMNS]
set -euo pipefail
program=$1
expected=${2:-59}
work=$(mktemp -d)
session="pelta-progress-$$"
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT

for i in 1 2 3 4 5; do
  mkdir -p "$work/pelta/score/pack/song$i" "$work/pelta/songs/pack/song$i"
  printf 'normal,normal,normal,on,on,on=%d,0,0,50\n' "$i" >"$work/pelta/score/pack/song$i/c.pts"
  printf 'chart %d\n' "$i" >"$work/pelta/songs/pack/song$i/c.ptc"
done
sqlite3 "$work/velune.db" 'CREATE TABLE Scores(score, crit, near, miss, gauge, gameflags, replay, timestamp, chart_hash)'
printf '%s\n%s\n\n' "$work/pelta" "$work/velune.db" >"$work/answers"

# Standard input comes from the answers file; standard output is the terminal itself.
tmux -u -f /dev/null new-session -d -s "$session" -x 60 -y 12 \
  "env -u DISPLAY -u WAYLAND_DISPLAY '$program' <'$work/answers'; echo \$? >'$work/status'; sleep 30"
# Bounded by the clock, not by a count of sleeps (which a loaded machine stretches), and well
# within CTest's limit for this test, so that a hang fails with this message.
readonly kWait=45
deadline=$((SECONDS + kWait))
until [[ -s "$work/status" ]] || ((SECONDS >= deadline)); do
  sleep 0.1
done
[[ -s "$work/status" ]] || { echo "the importer did not finish within ${kWait}s" >&2; exit 1; }
screen=$(tmux capture-pane -p -t "$session")
status=$(cat "$work/status")
printf '%s\n' "$screen"
[[ "$status" == 0 ]] || { echo "exit status $status" >&2; exit 1; }

line=$(printf '%s\n' "$screen" | grep -E '^5 / 5 ' || true)
[[ -n "$line" ]] || { echo "no final progress line on the screen" >&2; exit 1; }
columns=$(printf '%s' "$line" | LC_ALL=C.UTF-8 wc -m)
[[ "$columns" == "$expected" ]] ||
  { echo "the progress line has $columns columns, expected $expected" >&2; exit 1; }
printf '%s\n' "$screen" | grep -qx 'Done' || { echo "no Done line" >&2; exit 1; }
[[ $(sqlite3 "$work/velune.db" 'SELECT count(*) FROM Scores') == 5 ]] || { echo "rows missing" >&2; exit 1; }
echo "ok: the last progress line is $expected columns in a 60-column terminal"
