#!/usr/bin/env bash
# The importer on a desktop: a virtual X display (Xvfb), the real GTK choosers answered with
# xdotool as a person would (ctrl+L, the path, Return), and the console's wait for return answered
# through a fifo. Checks the rows, the transcript, and that Escape in either chooser ends the run
# with its refusal. Saves a screenshot of the open file chooser in the output folder.
#
# Usage: desktop_test.sh PROGRAM OUTPUT_FOLDER
# Every wait is bounded, so a dialog that never shows up fails the test instead of hanging it.
set -euo pipefail

program=$(realpath "$1")
out=$(realpath -m "$2")
readonly kWait=60  # seconds for any one thing to happen; GTK starts slowly on a loaded machine
source "$(dirname "$0")/../support/desktop_tree.sh"

for tool in Xvfb xdotool import sqlite3 sha1sum timeout; do
  command -v "$tool" >/dev/null || {
    echo "desktop test: $tool is missing (bash scripts/install-deps.sh test)" >&2
    exit 1
  }
done

rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/pelta-desktop.XXXXXX)
xvfb_pid=""
program_pid=""
cleanup() {
  [[ -n "$program_pid" ]] && kill -KILL "$program_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "desktop test FAILED: $*" >&2
  for f in "$work"/run-*.out "$work"/run-*.err; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f")" >&2; cat -v "$f" >&2; }
  done
  # Where a program that is still there stands: each thread's state and what it waits in.
  if [[ -n "$program_pid" ]] && kill -0 "$program_pid" 2>/dev/null; then
    echo "--- the program's threads (pid $program_pid)" >&2
    ps -L -o tid,stat,wchan:32,time,comm -p "$program_pid" >&2 || true
  fi
  if [[ -n "${DISPLAY:-}" ]]; then
    echo "--- the windows on the display" >&2
    xdotool search --name '.*' getwindowname %@ 2>/dev/null | sort | uniq -c >&2 || true
  fi
  [[ -n "${DISPLAY:-}" ]] && import -window root "$out/at-failure.png" 2>/dev/null &&
    echo "--- the screen at the failure: $out/at-failure.png" >&2
  exit 1
}

source "$(dirname "$0")/../support/wait_until.sh"
source "$(dirname "$0")/../support/x_windows.sh"

# --- An isolated desktop session --------------------------------------------------------------
# GTK writes its recently-used list and reads its settings below HOME and the XDG folders; the
# keyfile backend makes the choosers open on the current folder, where a typed path can be
# confirmed (on "Recent" it cannot).
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<'EOF'
[org/gtk/settings/file-chooser]
startup-mode='cwd'
EOF
export GSETTINGS_BACKEND=keyfile
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# GTK's own allocations, kept until the process ends, are not the importer's leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# Xvfb picks a free display itself and writes its number to the file.
# -noreset: the server stays up between two programs; otherwise it resets when the last client
# leaves, and a program that connects during the reset may find no display and ask on the console.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
wait_until test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n1 "$work/display")"

# --- A Pelta installation and a Velune database -------------------------------------------------
cd "$work"
root="$work/Pelta Install"
db="$work/velune/scores.db"
make_desktop_tree "$root" "$db"

# --- Driving the program -------------------------------------------------------------------------
# start_program NAME: runs the importer in the background, its standard input a fifo that this
# script holds open (fd 7), so the wait for return lasts until the script writes to it. It runs
# in the database's folder, where the choosers open.
start_program() {
  local name=$1
  rm -f "$work/stdin-$name"
  mkfifo "$work/stdin-$name"
  exec 7<>"$work/stdin-$name"
  (cd "$(dirname "$db")" && exec "$program") <"$work/stdin-$name" >"$work/run-$name.out" \
    2>"$work/run-$name.err" &
  program_pid=$!
}

# finish_program: waits (bounded) for the program to end; sets status.
finish_program() {
  wait_until eval '! kill -0 "$program_pid" 2>/dev/null' ||
    fail "the program did not end within ${kWait}s"
  status=0
  wait "$program_pid" || status=$?
  program_pid=""
  exec 7>&-
}

# focus WINDOW: puts the pointer over the window and the keyboard focus on it (there is no window
# manager to do either).
focus() {
  xdotool mousemove --window "$1" 40 40
  xdotool windowfocus --sync "$1"
}

# answer TITLE PATH: types PATH into the chooser's location field and confirms it. Delete drops
# the text that autocompletion appends after the cursor.
answer() {
  local title=$1 path=$2 id
  id=$(window "$title") || fail "no window \"$title\""
  [[ -n "$id" ]] || fail "no window \"$title\""
  focus "$id"
  xdotool key --clearmodifiers ctrl+l
  xdotool type --delay 15 "$path"
  xdotool key Delete Return
  wait_until window_gone "$title" || fail "\"$title\" did not close after Return"
}

# cancel TITLE: presses Escape in the chooser.
cancel() {
  local title=$1 id
  id=$(window "$title") || fail "no window \"$title\""
  [[ -n "$id" ]] || fail "no window \"$title\""
  focus "$id"
  xdotool key Escape
  wait_until window_gone "$title" || fail "\"$title\" did not close after Escape"
}

readonly kFolderTitle="Select your Pelta folder"
readonly kFileTitle="Select your Velune score database"
readonly kPrompts=$'select your pelta root\nselect your new db\n'

# expect_refusal NAME MESSAGE STDOUT: the run ended with status 101, the diagnostic naming
# MESSAGE, and standard output held exactly STDOUT.
expect_refusal() {
  local name=$1 message=$2 stdout=$3
  ((status == 101)) || fail "$name: status $status, expected 101"
  head -n1 "$work/run-$name.err" |
    grep -qE "^thread 'main' panicked at '$message', src/import_run\.cpp:[0-9]+:[0-9]+\$" ||
    fail "$name: the diagnostic does not name \"$message\""
  [[ "$(cat "$work/run-$name.out"; echo x)" == "${stdout}x" ]] ||
    fail "$name: unexpected standard output"
}

# --- 1. Escape in the folder chooser -------------------------------------------------------------
start_program cancel-folder
cancel "$kFolderTitle"
finish_program
expect_refusal cancel-folder "No pelta folder picked" $'select your pelta root\n'
echo "ok: Escape in the folder chooser ends the run with \"No pelta folder picked\" (101)"

# --- 2. Escape in the file chooser ---------------------------------------------------------------
start_program cancel-file
answer "$kFolderTitle" "$root"
cancel "$kFileTitle"
finish_program
expect_refusal cancel-file "No db File" "$kPrompts"
echo "ok: Escape in the file chooser ends the run with \"No db File\" (101)"

# --- 3. A complete import ------------------------------------------------------------------------
start_program import
answer "$kFolderTitle" "$root"
# The file chooser as the user first sees it, with the "*.db" entry preselected.
id=$(window "$kFileTitle") || fail "no window \"$kFileTitle\""
focus "$id"
# GTK fills the file list after mapping the window; give it a moment before the picture.
sleep 1
import -window "$id" "$out/file-chooser.png" || fail "no screenshot of the file chooser"
answer "$kFileTitle" "$db"
wait_until grep -q "Press return to close" "$work/run-import.out" ||
  fail "the run did not reach the wait for return"
kill -0 "$program_pid" 2>/dev/null || fail "the program ended before return was pressed"
printf '\n' >&7
finish_program
((status == 0)) || fail "import: status $status, expected 0"
grep -q "panicked" "$work/run-import.err" && fail "import: a fatal diagnostic"

transcript=$(cat "$work/run-import.out"; echo x)
transcript=${transcript%x}
before=${transcript%%$'\r'*}
[[ "$before" == "$kPrompts" ]] || fail "import: the prompts differ"
last_drawing=${transcript##*$'\r'}
last_drawing=${last_drawing%%$'\n'*}
[[ "$last_drawing" == "3 / 3 "*" 100.00 % "*"/s" ]] ||
  fail "import: the last progress line is \"$last_drawing\""
after=${transcript#*"$last_drawing"}
expected_after=$'\nDone\nThe importer was unable to open the following charts:\n'
expected_after+="No such file or directory (os error 2) $root/songs/Desktop Pack/Lost Song/easy.ptc"
expected_after+=$'\n\nPress return to close...\n'
[[ "$after" == "$expected_after" ]] || fail "import: the closing texts differ"

check_desktop_rows "$root" "$db" || fail "import: rows differ"
echo "ok: both choosers answered, 3 rows imported, the transcript as expected"
echo "screenshot: $out/file-chooser.png"
