#!/usr/bin/env bash
# A failure in a terminal that closes with the program: the program started alone in a terminal
# (a detached tmux session) shows the diagnostic and "Press return to close...", and ends with
# 101 only after a key press. The same failure with its streams piped and no terminal ends at
# once with the usual output.
#   wait_on_failure_in_tmux.sh PROGRAM [--own-console]
# With --own-console (the Windows program, which sees the terminal as a console of its own, as
# after a double-click) the wait needs no option; otherwise --wait-on-failure asks for it.
# Every wait is bounded and ends as soon as the program shows what is awaited.
set -euo pipefail
program=$1
own_console=${2:-}
readonly kWait=60
work=$(mktemp -d)
session="pelta-wait-$$"
tmux() { command tmux -S "$work/tmux.socket" "$@"; }
trap 'tmux kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
  echo "wait on failure test FAILED: $*" >&2
  tmux capture-pane -p -J -S - -t "$session" >&2 2>/dev/null || true
  cat "$work"/*.err >&2 2>/dev/null || true
  exit 1
}
source "$(dirname "$0")/../support/wait_until.sh"

# A library whose one score line is malformed: the run ends on it.
mkdir -p "$work/pelta/score/pack/song" "$work/pelta/songs/pack/song"
printf 'normal,normal,normal,on,on,on=x,0,0,50\n' >"$work/pelta/score/pack/song/c.pts"
printf 'chart\n' >"$work/pelta/songs/pack/song/c.ptc"
sqlite3 "$work/velune.db" 'CREATE TABLE Scores(score, crit, near, miss, gauge, gameflags, replay, timestamp, chart_hash)'
args=(--pelta "$work/pelta" --db "$work/velune.db" --quiet)
[[ "$own_console" == --own-console ]] || args+=(--wait-on-failure)
readonly kDiagnostic="thread 'main' panicked at 'unwrapped a result holding an error: ParseIntError"

# --- In a terminal of its own: the diagnostic, the prompt, and the wait ---------------------------
tmux -u -f /dev/null new-session -d -s "$session" -x 160 -y 20 \
  "env -u DISPLAY -u WAYLAND_DISPLAY '$program' $(printf "'%s' " "${args[@]}") 2>'$work/tmux.err'; echo \$? >'$work/status'; sleep 600"
pane_shows() { tmux capture-pane -p -J -S - -t "$session" | grep -qF -- "$1"; }
wait_until pane_shows "Press return to close..." || fail "no prompt to press return"
grep -qF -- "$kDiagnostic" "$work/tmux.err" || fail "no diagnostic before the prompt"
# The prompt is out and the program reads standard input: it has not ended by itself.
[[ -s "$work/status" ]] && fail "the program ended before return was pressed"
tmux send-keys -t "$session" Enter
wait_until test -s "$work/status" || fail "the program did not end after return"
[[ $(cat "$work/status") == 101 ]] || fail "exit status $(cat "$work/status"), expected 101"
echo "ok: in a terminal of its own, a failure waits for return, then exits with 101"

# --- Piped, without a terminal: at once, as always ------------------------------------------------
status=0
timeout "$kWait" env -u DISPLAY -u WAYLAND_DISPLAY "$program" --pelta "$work/pelta" \
  --db "$work/velune.db" --quiet </dev/null >"$work/piped.out" 2>"$work/piped.err" || status=$?
((status == 101)) || fail "piped: exit status $status, expected 101"
[[ ! -s "$work/piped.out" ]] || fail "piped: standard output holds \"$(cat "$work/piped.out")\""
head -n1 "$work/piped.err" | grep -qF -- "$kDiagnostic" || fail "piped: no diagnostic"
echo "ok: piped and without a terminal, the same failure ends at once with the usual output"
