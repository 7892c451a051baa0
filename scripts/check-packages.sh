#!/usr/bin/env bash
# Proves the packages that scripts/package.sh put into dist/, as a player would use them:
#   dist/SHA256SUMS: it lists the three packages and `sha256sum -c` finds each one right.
#   .deb: lintian finds no error and no warning in it; its changelog's version is the package's;
#         its desktop entry is valid; apt installs it (program in /usr/bin, entry and icon in
#         /usr/share); `pelta2velune --version` prints "pelta2velune <version>"; `man` finds
#         its manual page, which renders without a warning and lists every option of --help, as
#         the bash completion does (tests/packaging/man_and_completion_test.sh); the program
#         imports the sample headless; apt removes it again, program and all.
#         Its desktop action "import-again", run after that import, leaves the rows as they were
#         and makes a backup.
#   .tar.gz (the portable Linux program): it holds the program, the texts, the icon and the two
#         desktop entries, and nothing else; its program needs only glibc (ldd and its needed
#         libraries name glibc's libraries and the loader only; the newest glibc symbol version
#         it requires is at most 2.34) and carries no debug information; the desktop entries are
#         valid. Unpacked into a folder named with a space and a non-ASCII letter, it is run
#         (a) as is: --version, --help and the sample import, its desktop entries started as a
#             GLib desktop starts them (in a terminal, found through %k), importing and importing
#             again; the end-to-end tests of the interactive run, the terminal tests and the
#             desktop test (GTK opened at run time, the dialogs answered on a virtual display);
#         (b) with GTK hidden (a mount namespace in which GTK's libraries are empty files) on a
#             display: the console prompts take the dialogs' place and the sample imports;
#         (c) in a minimal root holding only the dynamic loader and glibc's libraries:
#             --version, --help and the sample import.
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

# check_guide NAME FILE SOURCE FIRST: FILE is SOURCE with the version filled in (line ends aside);
# it is a player's guide, whose first step is FIRST, and it names nothing of the source tree.
check_guide() {
  local name=$1 file=$2 source=$3 first=$4
  cmp -s <(tr -d '\r' <"$file") <(sed "s/@PROJECT_VERSION@/$version/g" "$source") ||
    fail "$name's guide is not $source"
  grep -m1 -E '^1\. ' "$file" | grep -qF "$first" ||
    fail "$name's guide does not begin with what its player does first ($first)"
  ! grep -qE 'scripts/|build/|@[A-Z_]+@' "$file" ||
    fail "$name's guide names the source tree or a placeholder"
}
zip="$root/dist/pelta2velune-${version}-windows-x64.zip"
tarball="$root/dist/pelta2velune-${version}-linux-x86_64.tar.gz"
for package in "$deb" "$zip" "$tarball"; do
  [[ -f $package ]] ||
    { echo "check-packages: $package is missing (scripts/package.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pelta-packages.XXXXXX)
installed=false
xvfb_pid=""
cleanup() {
  if $installed; then $SUDO apt-get purge -y -qq pelta2velune >/dev/null 2>&1 || true; fi
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-packages FAILED: $*" >&2; exit 1; }

# The tests it runs on the unpacked portable program, from the build that made the program.
cmake --build --preset portable -j2 --target e2e_tests launch_desktop_entry

# --- The checksums -------------------------------------------------------------------------------
# One line for each package, in the form sha256sum writes and reads, and every sum right.
expected=$(printf '%s\n' "${deb##*/}" "${tarball##*/}" "${zip##*/}")
listed=$(sed -nE 's/^[0-9a-f]{64}  (.+)$/\1/p' dist/SHA256SUMS)
[[ $listed == "$expected" && $(wc -l <dist/SHA256SUMS) == 3 ]] ||
  fail "dist/SHA256SUMS does not list the three packages, each with its SHA-256:" \
    "$(cat dist/SHA256SUMS)"
(cd dist && sha256sum --check --strict --quiet SHA256SUMS) ||
  fail "a package in dist/ does not have the SHA-256 that dist/SHA256SUMS lists"
echo "ok: dist/SHA256SUMS lists the three packages and sha256sum -c finds each one right"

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
check_guide "the .deb" "$work/deb/$docs/README.md" packaging/linux/README.md "Close Velune"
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

# --- The portable Linux program -----------------------------------------------------------------
unpacked="$work/Spiele für Pelta"
mkdir -p "$unpacked"
tar -xzf "$tarball" -C "$unpacked"
top="$unpacked/pelta2velune-${version}-linux-x86_64"
program="$top/pelta2velune"
listing=$(cd "$top" && ls | paste -sd'|')
expected_listing="Import again (only new scores).desktop|LICENSE|README.md"
expected_listing+="|Start pelta2velune.desktop|THIRD-PARTY-NOTICES|pelta2velune|pelta2velune.png"
[[ $listing == "$expected_listing" ]] || fail "the tarball holds \"$listing\""
check_guide "the tarball" "$top/README.md" packaging/linux/portable/README.md "Unpack"
for entry in "$top"/*.desktop; do
  desktop-file-validate "$entry" || fail "$(basename "$entry") is not valid"
  [[ -x $entry ]] || fail "$(basename "$entry") is not executable, so no file manager starts it"
  grep -qx 'Icon=pelta2velune' "$entry" || fail "$(basename "$entry") has no icon"
done

# What the program needs of the system: glibc's libraries and its loader, nothing else.
glibc_libraries='^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux-x86-64\.so\.2|linux-vdso\.so\.1)$'
needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
while read -r library; do
  [[ $library =~ $glibc_libraries ]] || fail "the portable program needs $library"
done <<<"$needed"
ldd "$program" >"$work/ldd"
while read -r library _; do
  [[ ${library##*/} =~ $glibc_libraries ]] || fail "ldd lists $library for the portable program"
done <"$work/ldd"
# The newest glibc version among the program's symbol version requirements.
newest=$(objdump -p "$program" | sed -nE 's/.* (GLIBC_[0-9.]+)$/\1/p' | sort -V | tail -n1)
[[ -n $newest ]] || fail "no glibc version requirement found in the portable program"
[[ $(printf '%s\n' "$newest" GLIBC_2.34 | sort -V | tail -n1) == GLIBC_2.34 ]] ||
  fail "the portable program needs $newest, newer than glibc 2.34"
! readelf -S "$program" | grep -q '\.debug_' || fail "the portable program carries debug information"
echo "ok: the portable program needs only $(paste -sd' ' <<<"$needed") (oldest glibc:" \
  "${newest#GLIBC_}); $(stat -c %s "$program") bytes, the tarball $(stat -c %s "$tarball")"

status=0
shown=$(timeout 20 "$program" --version </dev/null) || status=$?
[[ $status == 0 && $shown == "pelta2velune $version" ]] ||
  fail "the portable program's --version printed \"$shown\" with status $status"
timeout 20 "$program" --help </dev/null >"$work/help" && grep -q -- '--skip-existing' "$work/help" ||
  fail "the portable program's --help does not list its options"

# portable_import NAME COMMAND...: imports a fresh sample headless, answering the two prompts and
# the wait for return; the rows must be those of the sample.
portable_import() {
  local name=$1
  shift
  rm -rf "$work/$name"
  bash scripts/make-sample.sh "$work/$name" >/dev/null
  (cd "$work/$name" && printf '%s\n' pelta velune.db '' |
    timeout 60 "$@" >"$work/$name.out" 2>"$work/$name.err") ||
    { cat "$work/$name.err" >&2; fail "$name: the portable program did not import the sample"; }
  [[ $(sample_rows "$work/$name/velune.db") == "$(sample_expected_rows "$work/$name")" ]] ||
    fail "$name: the portable program imported other rows than expected"
  [[ $(head -n2 "$work/$name.out") == $'select your pelta root\nselect your new db' ]] ||
    fail "$name: the prompts differ"
}
portable_import portable-headless env -u DISPLAY -u WAYLAND_DISPLAY "$program"
echo "ok: the portable program imports the sample without a display"

# A display for the runs that would show dialogs.
# -noreset: the server stays up between two programs; otherwise it resets when the last client
# leaves, and a program that connects during the reset may find no display and ask on the console.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 600); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
display=":$(head -n1 "$work/display")"

# With GTK there, the program shows its folder chooser on that display (and is stopped there): the
# prompts below come from GTK being hidden, not from a display that GTK cannot use.
mkdir -p "$work/home"
(cd "$work" && exec env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
  GSETTINGS_BACKEND=memory \
  "$program" </dev/null >/dev/null 2>&1) &
dialog_pid=$!
shown=false
for _ in $(seq 600); do
  DISPLAY="$display" xdotool search --onlyvisible --name '^Select your Pelta folder$' \
    >/dev/null 2>&1 && { shown=true; break; }
  sleep 0.1
done
kill "$dialog_pid" 2>/dev/null || true
wait "$dialog_pid" 2>/dev/null || true
$shown || fail "with GTK there, the portable program showed no folder chooser on $display"
echo "ok: with GTK there, the portable program opens GTK and shows its folder chooser"

# (b) GTK hidden: in a mount namespace of their own, GTK's and GDK's libraries are empty files.
# On the display the program then cannot open GTK and reads the paths as prompts; a dialog would
# wait for an answer until the timeout.
mapfile -t gtk_files < <(ldconfig -p | awk '/lib(gtk|gdk)-3\.so\.0 .*x86-64/ { print $NF }' |
  xargs -r realpath | sort -u)
((${#gtk_files[@]} == 2)) || fail "GTK's libraries were not found (${gtk_files[*]})"
: >"$work/empty"
cat >"$work/hide-gtk.sh" <<'HIDE'
set -euo pipefail
empty=$1 files=$2
shift 2
while read -r file; do mount --bind "$empty" "$file"; done <"$files"
while read -r file; do [[ ! -s $file ]] || { echo "$file is not hidden" >&2; exit 1; }; done <"$files"
exec "$@"
HIDE
printf '%s\n' "${gtk_files[@]}" >"$work/gtk-files"
portable_import portable-no-gtk $SUDO env DISPLAY="$display" unshare -m \
  bash "$work/hide-gtk.sh" "$work/empty" "$work/gtk-files" "$program"
echo "ok: with GTK hidden (${gtk_files[*]##*/} empty) on display $display, the portable" \
  "program asks on the console and imports the sample"

# (c) A minimal root: the dynamic loader and glibc's libraries, as the libc6 package has them, and
# the unpacked folder; no shell, no /dev, no /proc.
minimal="$work/minimal-root"
while read -r file; do
  [[ -f $file && $file == *.so* ]] || continue
  mkdir -p "$minimal$(dirname "$file")"
  cp -a "$file" "$minimal$file"
done < <(dpkg -L libc6)
loader=$(readelf -l "$program" | sed -nE 's/.*interpreter: (.+)]$/\1/p')
[[ -e $minimal$loader ]] || { mkdir -p "$minimal$(dirname "$loader")"; cp -L "$loader" "$minimal$loader"; }
cp -a "$top" "$minimal/pelta2velune"
echo "-- the minimal root holds: $(cd "$minimal" && find . -type f -o -type l | wc -l) files" \
  "of the libc6 package and the loader, besides the program"
status=0
shown=$(timeout 20 $SUDO chroot "$minimal" /pelta2velune/pelta2velune --version </dev/null) ||
  status=$?
[[ $status == 0 && $shown == "pelta2velune $version" ]] ||
  fail "in the minimal root, --version printed \"$shown\" with status $status"
timeout 20 $SUDO chroot "$minimal" /pelta2velune/pelta2velune --help </dev/null >"$work/help-root" &&
  cmp -s "$work/help" "$work/help-root" || fail "in the minimal root, --help differs"
rm -rf "$minimal/sample"
bash scripts/make-sample.sh "$minimal/sample" >/dev/null
printf '%s\n' /sample/pelta /sample/velune.db '' |
  timeout 60 $SUDO env DISPLAY="$display" chroot "$minimal" /pelta2velune/pelta2velune \
    >"$work/minimal.out" 2>"$work/minimal.err" ||
  { cat "$work/minimal.err" >&2; fail "in the minimal root, the sample was not imported"; }
[[ $(sample_rows "$minimal/sample/velune.db") == "$(sample_expected_rows "$minimal/sample")" ]] ||
  fail "in the minimal root, the portable program imported other rows than expected"
echo "ok: in a minimal root of glibc and its loader, --version, --help and the sample import work"

# (a) The desktop entries, started as a GLib desktop starts them: GLib hands the command to the
# first terminal program on PATH, here one that runs it with the sample's answers as input.
launcher=build/portable/tests/launch_desktop_entry
terminal="$work/terminal"
mkdir -p "$terminal"
cat >"$terminal/gnome-terminal" <<'TERMINAL'
#!/bin/sh
# Runs the command it is given ("gnome-terminal -- COMMAND..." or "... -e COMMAND...") as a
# terminal would, with the answers of PELTA_ANSWERS as its input, and records how it ended.
[ "$1" = "--" ] || [ "$1" = "-e" ] && shift
status=0
"$@" <"$PELTA_ANSWERS" >"$PELTA_RESULT.out" 2>&1 || status=$?
echo "$status" >"$PELTA_RESULT.status"
TERMINAL
chmod +x "$terminal/gnome-terminal"
# start_entry NAME ENTRY [ACTION]: starts the entry (or its action) in the sample of NAME,
# answering the prompts, and waits (bounded) until the command has ended with status 0.
start_entry() {
  local name=$1 entry=$2 action=${3:-}
  rm -f "$work/$name.status"
  printf '%s\n' "$work/entry-sample/pelta" "$work/entry-sample/velune.db" '' >"$work/$name.in"
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$terminal:$PATH" \
    PELTA_ANSWERS="$work/$name.in" PELTA_RESULT="$work/$name" \
    "$root/$launcher" "$entry" ${action:+"$action"}) || fail "$name: GLib did not start $entry"
  for _ in $(seq 600); do [[ -s $work/$name.status ]] && break; sleep 0.1; done
  [[ -s $work/$name.status ]] || fail "$name: the entry's command did not end within 60 s"
  [[ $(cat "$work/$name.status") == 0 ]] ||
    { cat "$work/$name.out" >&2; fail "$name: the entry's command ended with $(cat "$work/$name.status")"; }
}
rm -rf "$work/entry-sample"
bash scripts/make-sample.sh "$work/entry-sample" >/dev/null
start_entry entry "$top/Start pelta2velune.desktop"
[[ $(sample_rows "$work/entry-sample/velune.db") == "$(sample_expected_rows "$work/entry-sample")" ]] ||
  fail "the desktop entry's import left other rows than expected"
echo "ok: \"Start pelta2velune.desktop\", started by GLib from \"$top\", imports the sample" \
  "in a terminal"
start_entry entry-action "$top/Start pelta2velune.desktop" import-again
[[ $(sample_rows "$work/entry-sample/velune.db") == "$(sample_expected_rows "$work/entry-sample")" ]] ||
  fail "the desktop entry's action \"import-again\" changed the rows"
compgen -G "$work/entry-sample/velune.backup-*Z.db" >/dev/null ||
  fail "the desktop entry's action \"import-again\" made no backup"
rm -f "$work"/entry-sample/velune.backup-*Z.db
start_entry entry-again "$top/Import again (only new scores).desktop"
[[ $(sample_rows "$work/entry-sample/velune.db") == "$(sample_expected_rows "$work/entry-sample")" ]] ||
  fail "\"Import again (only new scores).desktop\" changed the rows"
compgen -G "$work/entry-sample/velune.backup-*Z.db" >/dev/null ||
  fail "\"Import again (only new scores).desktop\" made no backup"
echo "ok: the action \"import-again\" and \"Import again (only new scores).desktop\" import again" \
  "without doubling, after a backup"
# A link to an entry on the desktop starts the program beside the entry it leads to; a copy finds
# no program, says so and waits (here the input ends), ending with 127.
desktop="$work/Desktop"
mkdir -p "$desktop"
ln -s "$top/Start pelta2velune.desktop" "$desktop/Start pelta2velune.desktop"
rm -f "$work"/entry-sample/velune.backup-*Z.db
start_entry entry-link "$desktop/Start pelta2velune.desktop" import-again
compgen -G "$work/entry-sample/velune.backup-*Z.db" >/dev/null ||
  fail "the desktop entry linked from \"$desktop\" did not run the program"
rm "$desktop/Start pelta2velune.desktop"
cp "$top/Start pelta2velune.desktop" "$desktop/"
rm -f "$work/entry-copy.status"
printf '\n' >"$work/entry-copy.in"
(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$terminal:$PATH" \
  PELTA_ANSWERS="$work/entry-copy.in" PELTA_RESULT="$work/entry-copy" \
  "$root/$launcher" "$desktop/Start pelta2velune.desktop") || fail "GLib did not start the copy"
for _ in $(seq 600); do [[ -s $work/entry-copy.status ]] && break; sleep 0.1; done
[[ $(cat "$work/entry-copy.status" 2>/dev/null) == 127 ]] ||
  fail "the copied desktop entry did not end with 127"
grep -q "The program pelta2velune is not beside this launcher, in $desktop." \
  "$work/entry-copy.out" || fail "the copied desktop entry does not say where it looked"
grep -qx "Press return to close..." "$work/entry-copy.out" || fail "the copied entry does not wait"
echo "ok: a link to the desktop entry starts the program; a copy says that it finds none, and waits"

# The end-to-end tests of the interactive run, the terminal tests and the desktop test (the GTK
# dialogs, GTK opened at run time), on the unpacked program.
e2e=build/portable/tests/e2e_tests
PELTA2VELUNE_TEST_PROGRAM="$program" "$e2e" --gtest_brief=1 \
  --gtest_filter='ImportRunTest.*:ImportRowsTest.*' || fail "the end-to-end tests of the" \
  "interactive run fail on the portable program"
bash tests/terminal/progress_in_tmux.sh "$program" ||
  fail "the progress line in a terminal is wrong with the portable program"
bash tests/terminal/wait_on_failure_in_tmux.sh "$program" ||
  fail "the wait on failure in a terminal is wrong with the portable program"
bash tests/desktop/desktop_test.sh "$program" "$work/desktop-test" ||
  fail "the desktop test fails on the portable program"
echo "ok: the end-to-end tests of the interactive run, the terminal and desktop tests pass on the" \
  "portable program"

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
check_guide "the ZIP" "$top/README.txt" packaging/windows/README.txt "Unpack"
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
