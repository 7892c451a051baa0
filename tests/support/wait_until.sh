# Sourced by the shell tests. wait_until COMMAND...: runs the command until it succeeds, for at
# most kWait seconds (set by the test); returns 1 when that time is up, so that no wait of a
# test is unbounded and each ends as soon as what it awaits has happened.
wait_until() {
  local deadline=$((SECONDS + kWait))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
