# Sourced by the scripts that import the sample of scripts/make-sample.sh: the rows that an import
# of it must leave in the database, and the rows a database holds, in the same form.

# sample_expected_rows SAMPLE_FOLDER: one line per row, ordered by score. The chart of
# "Lost Chart" is missing, and the "easy" line in hard.pts names another chart, so neither gives
# a row.
sample_expected_rows() {
  local songs="$1/pelta/songs/Starter Pack" first_normal first_hard night_hard
  first_normal=$(sha1sum <"$songs/First Light/normal.ptc" | cut -d' ' -f1)
  first_hard=$(sha1sum <"$songs/First Light/hard.ptc" | cut -d' ' -f1)
  night_hard=$(sha1sum <"$songs/Night Drive/hard.ptc" | cut -d' ' -f1)
  printf '%s\n' \
    "7654321|0|0|0|0.555|1|''|1712822400|'$night_hard'" \
    "8820000|0|0|0|0.8125|0|''|1709324100|'$first_normal'" \
    "9512345|0|0|1|0.965|0|''|1709324100|'$first_normal'" \
    "9900000|0|0|1|1.0|1|''|1709413230|'$first_hard'"
}

# sample_rows DATABASE: the rows of its Scores table, in the form above.
sample_rows() {
  sqlite3 "$1" "SELECT score, crit, near, miss, gauge, gameflags, quote(replay), timestamp,
    quote(chart_hash) FROM Scores ORDER BY score"
}
