#!/usr/bin/env bash
# Proves that the packages scripts/package.sh put into dist/ are what the commit builds, wherever,
# whenever and by whomever it is built: makes them a second time from a clean clone of the
# committed HEAD in another folder (a path with a space, on a file system of another kind where
# there is one, so that folders list their entries in another order), later, with another umask
# (077), locale (de_DE.UTF-8, made for the run), time zone (UTC+14) and temporary folder, and
# compares both dist/ folders byte for byte. A difference fails the check, naming the file and
# showing where the two differ (diffoscope); the whole report and the second build's file stay in
# build/reproducible/.
#
# Run it after scripts/package.sh made dist/ from a checkout without uncommitted changes: the
# second build sees only the commit. To keep within CI's time it builds the packages only (no
# tests) and reuses what is not made from the commit: the installed Debian packages and the SQLite
# amalgamation that the first build made from Debian's sqlite3 source package (the first build
# makes it twice, for the portable and for the Windows program: both are compared first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh reproduce
fail() { echo "check-reproducible FAILED: $*" >&2; exit 1; }
started=$(date +%s)

[[ -f dist/SHA256SUMS && -f build/dist-made-from ]] ||
  fail "dist/ holds no packages; run scripts/package.sh first"
commit=$(git rev-parse HEAD)
[[ $(cat build/dist-made-from) == "$commit clean" ]] ||
  fail "dist/ was not made from the commit $commit alone (build/dist-made-from:" \
    "$(cat build/dist-made-from)); the second build sees only the commit: commit or set aside" \
    "the changes and run scripts/package.sh again"

# The amalgamation, if the first build made it: the same file both times, or the reuse would hide
# a difference.
amalgamation=""
for made in build/portable/sqlite build/windows/sqlite; do
  [[ -s $made/sqlite3.c && -s $made/sqlite3.h ]] || continue
  if [[ -n $amalgamation ]]; then
    for file in sqlite3.c sqlite3.h; do
      cmp "$amalgamation/$file" "$made/$file" ||
        fail "the SQLite amalgamation made twice from Debian's source package differs:" \
          "$amalgamation/$file and $made/$file"
    done
  fi
  amalgamation=$made
done

# A file system of another kind than the first build's lists a folder's entries in another order
# (ext4 by a hash of the names, tmpfs newest first): the second build goes on /dev/shm when that
# is such a file system with room to spare.
place=${TMPDIR:-/tmp}
if [[ -d /dev/shm && -w /dev/shm && $(stat -f -c %T /dev/shm) == tmpfs &&
  $(stat -f -c %T "$root") != tmpfs &&
  $(df -Pk /dev/shm | awk 'NR == 2 { print $4 }') -gt 4000000 ]]; then
  place=/dev/shm
fi
work=$(mktemp -d "$place/pelta-reproduce.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone="$work/second build"
report="$root/build/reproducible"
rm -rf "$report"
mkdir -p "$report" "$work/tmp" "$work/locale"

# The locale is made into a folder of the run's own (LOCPATH), so the system's are not touched.
localedef -i de_DE -f UTF-8 "$work/locale/de_DE.UTF-8"

echo "-- building the packages of $commit again in \"$clone\""
status=0
(
  umask 077
  git clone --quiet --no-checkout "$root" "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  if [[ -n $amalgamation ]]; then
    for preset in portable windows; do
      mkdir -p "$clone/build/$preset/sqlite"
      cp "$amalgamation/sqlite3.c" "$amalgamation/sqlite3.h" "$clone/build/$preset/sqlite/"
    done
  fi
  cd "$clone"
  env -u SOURCE_DATE_EPOCH -u LANGUAGE LOCPATH="$work/locale" LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 \
    TZ=XST-14 TMPDIR="$work/tmp" bash scripts/package.sh
) >"$report/second-build.log" 2>&1 || status=$?
built=$(date +%s)
if [[ $status != 0 ]]; then
  tail -n 40 "$report/second-build.log" >&2
  fail "the second build failed (status $status); its output is in" \
    "build/reproducible/second-build.log"
fi

first_files=$(find dist -mindepth 1 -printf "%P\n" | LC_ALL=C sort)
second_files=$(find "$clone/dist" -mindepth 1 -printf "%P\n" | LC_ALL=C sort)
[[ $first_files == "$second_files" ]] ||
  fail "the two builds made other files: first $(paste -sd' ' <<<"$first_files")," \
    "second $(paste -sd' ' <<<"$second_files")"

differing=()
while read -r name; do
  cmp -s "dist/$name" "$clone/dist/$name" && continue
  differing+=("$name")
  echo "== dist/$name differs between the two builds; diffoscope says where:" >&2
  cp "$clone/dist/$name" "$report/second-$name"
  status=0
  timeout 900 diffoscope --text "$report/$name.diffoscope.txt" "dist/$name" "$report/second-$name" \
    </dev/null >/dev/null 2>"$report/$name.diffoscope.err" || status=$?
  if [[ $status == 1 ]]; then
    head -n 150 "$report/$name.diffoscope.txt" >&2
  else
    # diffoscope failed or took too long: the first bytes that differ still say where.
    cat "$report/$name.diffoscope.err" >&2
    echo "diffoscope ended with status $status; the first bytes that differ (offset, octal):" >&2
    cmp -l "dist/$name" "$report/second-$name" </dev/null | head -n 20 >&2 || true
  fi
done <<<"$first_files"
compared=$(date +%s)
echo "-- the second build took $((built - started)) s, the comparison $((compared - built)) s"
((${#differing[@]} == 0)) ||
  fail "${differing[*]}: not the same bytes from two builds of $commit (build/reproducible/ holds" \
    "diffoscope's whole report and the second build's file)"
echo "ok: a second build of $commit from a clean clone elsewhere (umask 077, de_DE.UTF-8, UTC+14)" \
  "made the same bytes:"
sed 's/^/  /' dist/SHA256SUMS
