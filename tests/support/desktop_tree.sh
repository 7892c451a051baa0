# Sourced by the desktop tests (the GTK dialogs on Linux, the system's dialogs under Wine): the
# Pelta installation and the Velune database that a person picks in the dialogs, and the rows an
# import of it must leave.

# make_desktop_tree ROOT DATABASE: two charts of one song with a score file each (one in a
# player's folder), a score file whose chart is missing (songs/Desktop Pack/Lost Song/easy.ptc),
# an empty Scores table, and notes.txt next to the database, which the "*.db" entry hides.
make_desktop_tree() {
  local root=$1 db=$2
  mkdir -p "$root/songs/Desktop Pack/Sunrise" "$root/score/Desktop Pack/Sunrise" \
    "$root/score/Desktop Pack/Lost Song" "$root/score/guest/Desktop Pack/Sunrise" \
    "$(dirname "$db")"
  printf 'title=Sunrise;level=3\r\n' >"$root/songs/Desktop Pack/Sunrise/normal.ptc"
  printf 'title=Sunrise;level=12\r\n' >"$root/songs/Desktop Pack/Sunrise/hard.ptc"
  printf '%s\n' "normal,normal,normal,on,on,on=100,0,0,50" "# not a score" \
    "normal,normal,normal,on,on,on=200,5,0,75.5" >"$root/score/Desktop Pack/Sunrise/normal.pts"
  printf '%s\n' "hard,normal,normal,on,on,on=300,1,0,100=replay" \
    >"$root/score/guest/Desktop Pack/Sunrise/hard.pts"
  printf '%s\n' "normal,normal,normal,on,on,on=400,0,0,1" \
    >"$root/score/Desktop Pack/Lost Song/easy.pts"
  touch -d "2024-06-01 10:00:00 UTC" "$root/score/Desktop Pack/Sunrise/normal.pts"
  touch -d "2024-06-02 11:30:00 UTC" "$root/score/guest/Desktop Pack/Sunrise/hard.pts"
  sqlite3 "$db" "CREATE TABLE Scores(id INTEGER PRIMARY KEY, score INTEGER, crit INTEGER,
    near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER, replay TEXT, timestamp INTEGER,
    chart_hash TEXT, comment TEXT)"
  echo "not a database" >"$(dirname "$db")/notes.txt"
}

# check_desktop_rows ROOT DATABASE: succeeds when the database holds exactly the rows of an
# import of ROOT; otherwise prints both and fails.
check_desktop_rows() {
  local root=$1 db=$2 normal_hash hard_hash expected rows
  normal_hash=$(sha1sum <"$root/songs/Desktop Pack/Sunrise/normal.ptc" | cut -d' ' -f1)
  hard_hash=$(sha1sum <"$root/songs/Desktop Pack/Sunrise/hard.ptc" | cut -d' ' -f1)
  expected="100|0|0|1|0.5|0|''|1717236000|'$normal_hash'
200|0|0|0|0.755|0|''|1717236000|'$normal_hash'
300|0|0|1|1.0|1|''|1717327800|'$hard_hash'"
  rows=$(sqlite3 "$db" "SELECT score, crit, near, miss, gauge, gameflags, quote(replay),
    timestamp, quote(chart_hash) FROM Scores ORDER BY score")
  [[ "$rows" == "$expected" ]] && return 0
  printf 'rows:\n%s\nexpected:\n%s\n' "$rows" "$expected" >&2
  return 1
}
