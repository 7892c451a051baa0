#!/usr/bin/env bash
# The launchers' command (--skip-existing --remove-duplicates --backup --wait-on-failure) in a
# real terminal (a detached tmux session), after the guides' own mistake: a first import, more
# play, the first-import program started again. The run names the copy at an earlier time and
# asks whether it was imported from this Pelta folder before: "r" removes it; "k", an empty
# answer and the end of input keep it. Piped, without a terminal, nothing is asked.
#   earlier_copies_question_in_tmux.sh PROGRAM [EOF_KEYS]
# EOF_KEYS: the tmux keys that type the end of input (C-d in a Unix terminal; "C-z Enter" in the
# Windows console Wine shows in the terminal).
# Every wait is bounded and ends as soon as the program shows what is awaited.
set -euo pipefail
program=$1
eof_keys=${2:-C-d}
readonly kWait=60
work=$(mktemp -d)
session="pelta-question-$$"
tmux() { command tmux -S "$work/tmux.socket" "$@"; }
trap 'tmux kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
  echo "earlier copies question test FAILED: $*" >&2
  tmux capture-pane -p -J -S - -t "$session" >&2 2>/dev/null || true
  cat "$work"/*.err >&2 2>/dev/null || true
  exit 1
}
source "$(dirname "$0")/../support/wait_until.sh"

readonly kFullCombo='normal,normal,normal,on,on,on=10000000,0,0,100'
readonly kOtherPlay='normal,normal,normal,on,on,on=9000000,1,0,90'
readonly kQuestion='Remove it (r) or keep it (k, or just return)?'

# A library imported once, played more (its score file rewritten later) and imported again
# without --skip-existing: the database holds the first full combo at the earlier time too.
prepare() {
  rm -rf "$work/pelta" "$work"/velune*.db
  mkdir -p "$work/pelta/score/pack/song" "$work/pelta/songs/pack/song"
  printf 'chart\n' >"$work/pelta/songs/pack/song/c.ptc"
  printf '%s\n' "$kFullCombo" >"$work/pelta/score/pack/song/c.pts"
  touch -d @1700000000 "$work/pelta/score/pack/song/c.pts"
  sqlite3 "$work/velune.db" 'CREATE TABLE Scores(id INTEGER PRIMARY KEY, score, crit, near, miss, gauge, gameflags, replay, timestamp, chart_hash)'
  "$program" --pelta "$work/pelta" --db "$work/velune.db" --no-wait --quiet </dev/null >/dev/null ||
    fail "the first import failed"
  printf '%s\n%s\n' "$kFullCombo" "$kOtherPlay" >"$work/pelta/score/pack/song/c.pts"
  touch -d @1700086400 "$work/pelta/score/pack/song/c.pts"
  "$program" --pelta "$work/pelta" --db "$work/velune.db" --no-wait --quiet </dev/null >/dev/null ||
    fail "the second import failed"
  [[ $(sqlite3 "$work/velune.db" 'SELECT count(*) FROM Scores') == 3 ]] || fail "not 3 rows"
}

pane_shows() { tmux capture-pane -p -J -S - -t "$session" | grep -qF -- "$1"; }

# answer NAME ROWS KEYS...: runs the launchers' command in the terminal, types KEYS at the
# question, return at the end, and checks that ROWS rows are left.
answer() {
  local name=$1 rows=$2
  shift 2
  prepare
  rm -f "$work/status"
  tmux -u -f /dev/null new-session -d -s "$session" -x 200 -y 40 \
    "env -u DISPLAY -u WAYLAND_DISPLAY '$program' --pelta '$work/pelta' --db '$work/velune.db' --skip-existing --remove-duplicates --backup --wait-on-failure 2>'$work/tmux.err'; echo \$? >'$work/status'; sleep 600"
  wait_until pane_shows "$kQuestion" || fail "$name: no question"
  pane_shows "score 10000000, 2023-11-14 22:13:20 UTC" || fail "$name: the copy is not named"
  [[ -s "$work/status" ]] && fail "$name: the program ended before it was answered"
  (($# == 0)) || tmux send-keys -t "$session" "$@"
  wait_until pane_shows "Press return to close..." || fail "$name: no prompt to press return"
  tmux send-keys -t "$session" Enter
  wait_until test -s "$work/status" || fail "$name: the program did not end after return"
  [[ $(cat "$work/status") == 0 ]] || fail "$name: exit status $(cat "$work/status")"
  local left
  left=$(sqlite3 "$work/velune.db" 'SELECT count(*) FROM Scores')
  [[ $left == "$rows" ]] || fail "$name: $left rows left, expected $rows"
  if ((rows == 2)); then
    pane_shows "Removed 1 duplicate row." || fail "$name: the removal is not said"
  else
    pane_shows "Left 1 older copy in place, as you answered" || fail "$name: the answer is not said"
  fi
  tmux kill-session -t "$session"
  echo "ok: $name"
}

answer "r removes the copy" 2 r Enter
answer "k keeps it" 3 k Enter
answer "an empty answer keeps it" 3 Enter
# shellcheck disable=SC2086 # the keys are separate words
answer "the end of input keeps it" 3 $eof_keys

# --- Piped, without a terminal: nothing is asked, the copy stays ---------------------------------
prepare
status=0
printf 'r\n\n' | timeout "$kWait" env -u DISPLAY -u WAYLAND_DISPLAY "$program" \
  --pelta "$work/pelta" --db "$work/velune.db" --skip-existing --remove-duplicates --backup \
  --wait-on-failure >"$work/piped.out" 2>"$work/piped.err" || status=$?
((status == 0)) || fail "piped: exit status $status"
grep -qF -- "$kQuestion" "$work/piped.out" && fail "piped: a question was asked"
grep -qF -- "--remove-older-copies removes it." "$work/piped.out" || fail "piped: no count"
[[ $(sqlite3 "$work/velune.db" 'SELECT count(*) FROM Scores') == 3 ]] || fail "piped: rows changed"
echo "ok: piped and without a terminal, nothing is asked and the copy stays"
