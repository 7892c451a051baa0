# Sourced by the desktop tests, after wait_until.sh: finding the windows of a program on the
# virtual X display with xdotool.

# window TITLE: the id of the visible window with that title, once it is there. Each look is a
# search of its own until the deadline: one search fails outright when a window it examines
# vanishes meanwhile (an X error), as the windows of a dialog that is closing do.
found_window=""
window_shown() {
  found_window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
  [[ -n "$found_window" ]]
}
window() {
  wait_until window_shown "$1" && printf '%s' "$found_window"
}

window_gone() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
