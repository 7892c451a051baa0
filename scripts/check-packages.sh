#!/usr/bin/env bash
# Proves the packages that scripts/package.sh put into dist/, as a player would use them:
#   .deb: lintian finds no error and no warning in it; its changelog's version is the package's;
#         its desktop entry is valid; apt installs it (program in /usr/bin, entry and icon in
#         /usr/share); `pelta2velune --version` prints "pelta2velune <version>"; `man` finds
#         its manual page, which renders without a warning and lists every option of --help, as
#         the bash completion does (tests/packaging/man_and_completion_test.sh); the program
#         imports the sample headless; apt removes it again, program and all.
#         Its desktop action "import-again", run after that import, leaves the rows as they were
#         and makes a backup.
#   ZIP:  it holds the program, the texts and the launcher to import again (with Windows line
#         ends); unpacked into a folder named with a space and a non-ASCII letter, its program
#         imports the sample under Wine, and its launcher imports again without doubling.
# The version is the project's (project() in CMakeLists.txt). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source tests/support/sample_rows.sh

bash scripts/install-deps.sh test windows package
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

version=$(sed -nE 's/^project\(pelta2velune VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "check-packages: no version in CMakeLists.txt" >&2; exit 1; }
deb="$root/dist/pelta2velune_${version}-1_amd64.deb"
zip="$root/dist/pelta2velune-${version}-windows-x64.zip"
for package in "$deb" "$zip"; do
  [[ -f $package ]] ||
    { echo "check-packages: $package is missing (scripts/package.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pelta-packages.XXXXXX)
installed=false
cleanup() {
  if $installed; then $SUDO apt-get purge -y -qq pelta2velune >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-packages FAILED: $*" >&2; exit 1; }

# --- The Linux package ----------------------------------------------------------------------
dpkg-deb -x "$deb" "$work/deb"
# Errors and warnings fail; the overrides the package carries say why each does not apply.
# (Shown overrides would count as findings, so they are listed from the package instead.)
status=0
lintian --display-info --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[[ $status == 0 ]] && ! grep -qE '^[EW]: ' "$work/lintian" ||
  fail "lintian finds errors or warnings in the .deb (status $status)"
echo "ok: lintian finds no error and no warning in the .deb; the package overrides:"
sed 's/^/  /' "$work/deb/usr/share/lintian/overrides/pelta2velune"
docs=usr/share/doc/pelta2velune
zcat "$work/deb/$docs/changelog.Debian.gz" >"$work/changelog"
[[ $(dpkg-parsechangelog -l "$work/changelog" -S Version) == $(dpkg-deb -f "$deb" Version) ]] ||
  fail "the newest entry of $docs/changelog.Debian.gz is not the package's version"
desktop_entry=usr/share/applications/pelta2velune.desktop
desktop-file-validate "$work/deb/$desktop_entry" || fail "the desktop entry is not valid"
grep -qx 'Exec=pelta2velune --wait-on-failure' "$work/deb/$desktop_entry" ||
  fail "the desktop entry does not start the program with --wait-on-failure"
grep -qx 'Terminal=true' "$work/deb/$desktop_entry" || fail "the desktop entry has no terminal"
import_again='pelta2velune --skip-existing --remove-duplicates --backup --wait-on-failure'
sed -n '/^\[Desktop Action import-again\]$/,/^\[/p' "$work/deb/$desktop_entry" |
  grep -qx "Exec=$import_again" ||
  fail "the desktop entry has no action \"import-again\" that runs $import_again"
[[ $(dpkg-deb -f "$deb" Depends) == *libgtk-3-0* ]] || fail "the computed dependencies lack GTK 3"

$SUDO apt-get install -y -qq "$deb" >/dev/null
installed=true
[[ $(command -v pelta2velune) == /usr/bin/pelta2velune ]] || fail "pelta2velune is not in /usr/bin"
[[ -f /$desktop_entry ]] || fail "no desktop entry in /usr/share/applications"
icon=/usr/share/icons/hicolor/256x256/apps/pelta2velune.png
[[ $(identify -format '%m %wx%h' "$icon" 2>/dev/null) == "PNG 256x256" ]] ||
  fail "no 256-pixel PNG icon at $icon"

status=0
shown=$(timeout 20 pelta2velune --version </dev/null 2>"$work/version.err") || status=$?
[[ $status == 0 && $shown == "pelta2velune $version" ]] ||
  fail "pelta2velune --version printed \"$shown\" with status $status," \
    "expected \"pelta2velune $version\" and 0"
echo "ok: the .deb installs /usr/bin/pelta2velune, its desktop entry and icon; --version: $shown"

page=/usr/share/man/man1/pelta2velune.1.gz
completion=/usr/share/bash-completion/completions/pelta2velune
[[ $(man -w pelta2velune) == "$page" ]] || fail "man does not find the page pelta2velune(1)"
bash tests/packaging/man_and_completion_test.sh /usr/bin/pelta2velune "$page" /usr/share ||
  fail "the installed manual page or bash completion is wrong"

# The import runs the command of the desktop entry, so the entry's options are proven too.
read -r -a menu_command < <(sed -n 's/^Exec=//p' "/$desktop_entry")
bash scripts/make-sample.sh "$work/sample" >/dev/null
(cd "$work/sample" && printf '%s\n' pelta velune.db '' |
  timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY "${menu_command[@]}" >"$work/import.out") ||
  fail "the installed program (${menu_command[*]}) did not import the sample"
[[ $(sample_rows "$work/sample/velune.db") == "$(sample_expected_rows "$work/sample")" ]] ||
  fail "the installed program imported other rows than expected"
echo "ok: the installed program, started as the menu does (${menu_command[*]}), imports the sample"

# The menu entry's action to import again, after that import: the rows stay those of one import,
# and a backup is made beside the database.
read -r -a action_command < <(sed -n '/^\[Desktop Action import-again\]$/,/^\[/s/^Exec=//p' \
  "/$desktop_entry")
(cd "$work/sample" && printf '%s\n' pelta velune.db '' |
  timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY "${action_command[@]}" >"$work/again.out") ||
  fail "the menu entry's action (${action_command[*]}) failed"
[[ $(sample_rows "$work/sample/velune.db") == "$(sample_expected_rows "$work/sample")" ]] ||
  fail "importing again through the menu entry's action changed the rows"
compgen -G "$work/sample/velune.backup-*Z.db" >/dev/null ||
  fail "importing again through the menu entry's action made no backup"
echo "ok: the menu entry's action (${action_command[*]}) imports again without doubling"

$SUDO apt-get purge -y -qq pelta2velune >/dev/null
installed=false
[[ ! -e /usr/bin/pelta2velune && ! -e /$desktop_entry && ! -e $icon && ! -e $page &&
  ! -e $completion && ! -e /$docs ]] || fail "files of the package are left after its removal"
echo "ok: apt removes the package, program, manual page, completion, desktop entry and icon"

# --- The Windows ZIP ----------------------------------------------------------------------------
unpacked="$work/Spiele für Pelta"
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
top="$unpacked/pelta2velune-${version}-windows-x64"
listing=$(cd "$top" && ls | paste -sd' ')
launcher="Import again (only new scores).cmd"
[[ $listing == "$launcher LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt pelta2velune.exe" ]] ||
  fail "the ZIP holds \"$listing\""
for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt "$launcher"; do
  # Every line ends with CR LF, the last one too.
  ! grep -qv $'\r$' "$top/$text" && [[ $(tail -c1 "$top/$text") == "" ]] ||
    fail "$text does not have Windows line ends"
done
cmp -s <(tr -d '\r' <"$top/README.txt") README.md || fail "README.txt is not the README"
cmp -s <(tr -d '\r' <"$top/$launcher") "packaging/windows/$launcher" ||
  fail "the ZIP's \"$launcher\" is not packaging/windows/$launcher"

# One Wine server for the runs, on the prefix of the Windows tests.
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wine} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true; cleanup' EXIT
wineboot -i >/dev/null 2>&1
bash tests/windows/unicode_folder_test.sh wine "$top/pelta2velune.exe" --in-place
echo "ok: the ZIP's program imports the sample from \"$top\""
bash tests/windows/import_again_test.sh wine "$top/pelta2velune.exe" "$top/$launcher"
echo "ok: the ZIP's \"$launcher\" imports again without doubling"
