#!/usr/bin/env bash
# The Windows program as a person meets it, under Wine: a virtual X display (Xvfb), the program
# started in a terminal of its own (a tmux pane, so its standard input is a real console and it
# shows the system's folder and file dialogs), the dialogs answered with xdotool (the Z:\ path
# typed into the file name field, then Return), and the wait for return answered with a key
# press in that terminal. Checks the console transcript, the exit status and the rows, and that
# cancelling either dialog ends the run with its refusal and status 101. Saves a screenshot of
# each dialog in the output folder.
#
# Usage: wine_dialogs_test.sh WINE PROGRAM.exe OUTPUT_FOLDER
# The Wine prefix is the test's own (OUTPUT_FOLDER/../wine-desktop, made on first use), with its
# own Wine server started on this display; every wait is bounded and ends as soon as the program
# shows what is awaited.
set -euo pipefail

wine=$1
program=$(realpath "$2")
out=$(realpath -m "$3")
readonly kWait=60  # seconds for any one thing to happen; Wine starts slowly on a loaded machine
source "$(dirname "$0")/../support/desktop_tree.sh"

for tool in Xvfb xdotool import tmux sqlite3 sha1sum timeout "$wine" wineserver wineboot; do
  command -v "$tool" >/dev/null || {
    echo "wine dialogs test: $tool is missing (bash scripts/install-deps.sh test windows)" >&2
    exit 1
  }
done

rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/pelta-wine-dialogs.XXXXXX)
session=program
xvfb_pid=""
# A tmux server of the test's own: a running one would start the program with its environment.
tmux() { command tmux -S "$work/tmux.socket" "$@"; }
cleanup() {
  tmux kill-server 2>/dev/null || true
  # Ends this prefix's server and every Wine process of it (the program, explorer.exe).
  [[ -n "${WINEPREFIX:-}" ]] && wineserver -k >/dev/null 2>&1 || true
  [[ -n "$xvfb_pid" ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine dialogs test FAILED: $*" >&2
  if tmux has-session -t "$session" 2>/dev/null; then
    echo "--- the terminal" >&2
    tmux capture-pane -p -J -S - -t "$session" >&2 || true
  fi
  for f in "$work"/*.err; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f")" >&2; cat -v "$f" >&2; }
  done
  import -window root "$out/at-failure.png" 2>/dev/null &&
    echo "--- the screen at the failure: $out/at-failure.png" >&2
  exit 1
}

source "$(dirname "$0")/../support/wait_until.sh"
source "$(dirname "$0")/../support/x_windows.sh"

# --- A virtual display, and a Wine prefix and server that use it ------------------------------
# -noreset: the server stays up between two programs; otherwise it resets when the last client
# leaves, and a program that connects during the reset may find no display and ask on the console.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
wait_until test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n1 "$work/display")"

# Wine's desktop process draws through the X display it was started with, so this test has a
# prefix of its own rather than sharing the one whose server the other tests started headless.
export WINEPREFIX
WINEPREFIX="$(dirname "$out")/wine-desktop"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"  # no Mono, Gecko or menu entries
export LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot could not prepare $WINEPREFIX"

# --- A Pelta installation and a Velune database -------------------------------------------------
root="$work/Pelta Install"
db="$work/velune/scores.db"
make_desktop_tree "$root" "$db"

# The paths as the Windows program names them: drive Z: is the Unix root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
win_root=$(windows_path "$root")
win_db=$(windows_path "$db")
win_db_folder=$(windows_path "$(dirname "$db")")

# --- Driving the program -------------------------------------------------------------------------
# start_program NAME: starts the program alone in a new terminal (a tmux session 160 columns
# wide), as a double-click gives it a console of its own. Standard error goes to NAME.err, so the
# diagnostic can be compared byte for byte; the exit status lands in NAME.status.
# The session of the program before is ended only after the new one exists: a tmux server left
# without sessions exits, and a client that reaches it while it does fails ("server exited
# unexpectedly").
start_program() {
  local name=$1 previous=$session
  session=$name
  tmux -u -f /dev/null new-session -d -s "$session" -x 160 -y 50 \
    "cd '$work' && '$wine' '$program' 2>'$work/$name.err'; echo \$? >'$work/$name.status'; sleep 600"
  tmux kill-session -t "$previous" 2>/dev/null || true
}

pane() { tmux capture-pane -p -J -S - -t "$session"; }
pane_shows() { pane | grep -qF -- "$1"; }

# finish_program NAME: waits (bounded) for the program to end; sets status.
finish_program() {
  wait_until test -s "$work/$1.status" || fail "$1: the program did not end within ${kWait}s"
  status=$(cat "$work/$1.status")
}

# focus WINDOW: puts the pointer over the window and the keyboard focus on it (there is no
# window manager to do either).
focus() {
  xdotool mousemove --window "$1" 60 60
  xdotool windowfocus --sync "$1"
}

# dialog TITLE: waits for the dialog, focuses it and prints its id.
dialog() {
  local id
  id=$(window "$1") || true
  [[ -n "$id" ]] || fail "no window \"$1\" within ${kWait}s"
  focus "$id"
  printf '%s' "$id"
}

# type_path TEXT: types into the focused file name field (which has the focus when the dialog
# opens), replacing what it holds, and presses Return.
type_path() {
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 "$1"
  xdotool key Return
}

# screenshot WINDOW NAME: a picture of the window, for people to look at; not a verdict.
screenshot() {
  sleep 1  # the dialog fills its lists after it is mapped
  import -window "$1" "$out/$2.png" || fail "no screenshot $2"
}

readonly kFolderTitle="Select Folder"
readonly kFileTitle="Open"

# expect_refusal NAME MESSAGE PROMPTS: the run ended with 101, its diagnostic naming MESSAGE, and
# the terminal shows exactly the PROMPTS lines and nothing else.
expect_refusal() {
  local name=$1 message=$2 prompts=$3
  ((status == 101)) || fail "$name: status $status, expected 101"
  head -n1 "$work/$name.err" |
    grep -qE "^thread 'main' panicked at '$message', src/import_run\.cpp:[0-9]+:[0-9]+\$" ||
    fail "$name: the diagnostic does not name \"$message\""
  local shown
  shown=$(pane | sed -e '/^$/d')
  [[ "$shown" == "$prompts" ]] || fail "$name: the terminal shows \"$shown\""
}

# --- 1. Cancelling the folder dialog -------------------------------------------------------------
start_program cancel-folder
id=$(dialog "$kFolderTitle")
screenshot "$id" folder-dialog
xdotool key Escape
wait_until window_gone "$kFolderTitle" || fail "\"$kFolderTitle\" did not close after Escape"
finish_program cancel-folder
expect_refusal cancel-folder "No pelta folder picked" "select your pelta root"
echo "ok: Escape in the folder dialog ends the run with \"No pelta folder picked\" (101)"

# --- 2. Cancelling the file dialog ----------------------------------------------------------------
start_program cancel-file
dialog "$kFolderTitle" >/dev/null
type_path "$win_root"
wait_until window_gone "$kFolderTitle" || fail "\"$kFolderTitle\" did not close after Return"
dialog "$kFileTitle" >/dev/null
xdotool key Escape
wait_until window_gone "$kFileTitle" || fail "\"$kFileTitle\" did not close after Escape"
finish_program cancel-file
expect_refusal cancel-file "No db File" $'select your pelta root\nselect your new db'
echo "ok: Escape in the file dialog ends the run with \"No db File\" (101)"

# --- 3. A complete import -------------------------------------------------------------------------
start_program import
dialog "$kFolderTitle" >/dev/null
type_path "$win_root"
wait_until window_gone "$kFolderTitle" || fail "\"$kFolderTitle\" did not close after Return"
id=$(dialog "$kFileTitle")
# A folder typed into the name field opens it: the picture shows the database's folder through
# the preselected "*.db" entry (notes.txt is hidden).
type_path "$win_db_folder"
screenshot "$id" file-dialog
focus "$id"
type_path "$win_db"
wait_until window_gone "$kFileTitle" || fail "\"$kFileTitle\" did not close after Return"
wait_until pane_shows "Press return to close..." || fail "the run did not reach the wait for return"
[[ -s "$work/import.status" ]] && fail "the program ended before return was pressed"
tmux send-keys -t "$session" Enter
finish_program import
((status == 0)) || fail "import: status $status, expected 0"
[[ -s "$work/import.err" ]] && fail "import: something on standard error"

# The terminal, blank lines kept but the empty rows below the text dropped.
transcript=$(pane | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
mapfile -t lines <<<"$transcript"
((${#lines[@]} == 8)) || fail "import: ${#lines[@]} lines in the terminal, expected 8"
[[ "${lines[0]}" == "select your pelta root" ]] || fail "import: line 1 is \"${lines[0]}\""
[[ "${lines[1]}" == "select your new db" ]] || fail "import: line 2 is \"${lines[1]}\""
[[ "${lines[2]}" =~ ^"3 / 3 ".*" 100.00 % ".*/s$ ]] ||
  fail "import: the last progress line is \"${lines[2]}\""
[[ "${lines[3]}" == "Done" ]] || fail "import: line 4 is \"${lines[3]}\""
[[ "${lines[4]}" == "The importer was unable to open the following charts:" ]] ||
  fail "import: line 5 is \"${lines[4]}\""
missing_chart="$win_root\\songs\\Desktop Pack\\Lost Song\\easy.ptc"
[[ "${lines[5]}" == *" (os error 3) $missing_chart" && "${lines[5]}" != " "* ]] ||
  fail "import: the failure line is \"${lines[5]}\""
[[ "${lines[6]}" == "" ]] || fail "import: line 7 is \"${lines[6]}\""
[[ "${lines[7]}" == "Press return to close..." ]] || fail "import: line 8 is \"${lines[7]}\""

check_desktop_rows "$root" "$db" || fail "import: rows differ"
echo "ok: both dialogs answered, 3 rows imported, the terminal shows the run as expected"
echo "screenshots: $out/folder-dialog.png $out/file-dialog.png"
