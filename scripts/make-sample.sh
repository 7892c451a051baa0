#!/usr/bin/env bash
# Makes a small Pelta installation and an empty Velune score database to try the importer on:
#   sample/pelta       score files below score/, charts below songs/ (one chart is missing)
#   sample/velune.db   a database with an empty Scores table
# Usage: scripts/make-sample.sh [folder]   (default: sample/ in the project)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test >/dev/null
out=${1:-sample}
rm -rf "$out"
mkdir -p "$out"
pelta="$out/pelta"

chart() {  # chart PATH TEXT
  mkdir -p "$(dirname "$pelta/songs/$1")"
  printf '%s\r\n' "$2" >"$pelta/songs/$1"
}
scores() {  # scores PATH DATE LINES...
  local file="$pelta/score/$1" date=$2
  shift 2
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
  touch -d "$date" "$file"
}

chart "Starter Pack/First Light/normal.ptc" "title=First Light;level=4"
chart "Starter Pack/First Light/hard.ptc" "title=First Light;level=9"
chart "Starter Pack/Night Drive/hard.ptc" "title=Night Drive;level=11"

scores "Starter Pack/First Light/normal.pts" "2024-03-01 20:15:00 UTC" \
  "normal,normal,normal,on,on,on=9512345,0,0,96.5" \
  "normal,normal,normal,on,on,on=8820000,4,1,81.25"
scores "Starter Pack/First Light/hard.pts" "2024-03-02 21:00:30 UTC" \
  "# settings and notes are skipped" \
  "hard,normal,normal,on,on,on=9900000,1,0,100" \
  "easy,normal,normal,on,on,on=5000000,20,3,70"
scores "player2/Starter Pack/Night Drive/hard.pts" "2024-04-11 08:00:00 UTC" \
  "hard,normal,normal,on,on,on=7654321,12,5,55.5=replay-data"
scores "Starter Pack/Lost Chart/normal.pts" "2024-05-01 12:00:00 UTC" \
  "normal,normal,normal,on,on,on=1,1,1,1"

sqlite3 "$out/velune.db" "CREATE TABLE Scores(
  id INTEGER PRIMARY KEY,
  score INTEGER, crit INTEGER, near INTEGER, miss INTEGER, gauge REAL, gameflags INTEGER,
  replay TEXT, timestamp INTEGER, chart_hash TEXT, comment TEXT);"
echo "Made $pelta and $out/velune.db"
