#!/usr/bin/env bash
# Proves the manual page and the bash completion against the program they describe:
#   man_and_completion_test.sh PROGRAM PAGE DATA_DIR
# PAGE is the manual page (compressed or not), DATA_DIR the folder that holds
# bash-completion/completions/pelta2velune (/usr/share once the package is installed).
#   - every option that PROGRAM --help lists is an entry of the page's OPTIONS, and every option
#     the page names anywhere is one of --help's;
#   - man renders the page at 80 columns without a warning;
#   - bash-completion's own loader finds the completion in DATA_DIR; it offers exactly --help's
#     options, completes --sk to --skip-existing, offers only *.db files and folders after --db,
#     only folders after --pelta, and any file after --report and --backup=.
set -euo pipefail
program=$(realpath "$1")
page=$2
data_dir=$(realpath "$3")
export LC_ALL=C.UTF-8

work=$(mktemp -d "${TMPDIR:-/tmp}/pelta-man-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The options as --help lists them: an indented line that starts with one (or with its short
# form and then the option).
"$program" --help >"$work/help"
sed -nE 's/^ +(-[[:alnum:]], )?(--[[:alnum:]][[:alnum:]-]*).*/\2/p' "$work/help" |
  sort -u >"$work/help-options"
[[ -s $work/help-options ]] || { echo "FAILED: $program --help lists no option" >&2; exit 1; }

# --- The manual page ----------------------------------------------------------------------------
status=0
MANWIDTH=80 man --warnings -l "$page" >"$work/page-80" 2>"$work/man-warnings" || status=$?
[[ $status == 0 && ! -s $work/man-warnings ]] ||
  fail "man renders the page with status $status and these warnings:" "$(cat "$work/man-warnings")"

# Wide enough that no line of the page is broken or hyphenated.
MANWIDTH=1000 man -l "$page" 2>/dev/null | col -bx >"$work/page"
sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/page" >"$work/options-section"
while read -r option; do
  grep -qE -- "^ +${option}( |\[|=|$)" "$work/options-section" ||
    fail "the page's OPTIONS has no entry for $option"
done <"$work/help-options"
grep -oE -- '(^|[^[:alnum:]-])--[[:alnum:]][[:alnum:]-]*' "$work/page" |
  sed -E 's/^[^-]//' | sort -u >"$work/page-options"
stale=$(comm -23 "$work/page-options" "$work/help-options" | paste -sd' ')
[[ -z $stale ]] || fail "the page names options that --help does not list: $stale"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx -- "$section" "$work/page" || fail "the page has no $section section"
done
grep -q PELTA2VELUNE_BACKTRACE "$work/page" || fail "the page does not name PELTA2VELUNE_BACKTRACE"

# --- The bash completion ------------------------------------------------------------------------
# What the completion offers for LINE (completed at its end) in the folder $work/files, one per
# line and sorted. Words are split as readline splits them, "=" being a word of its own.
cat >"$work/complete.bash" <<'BASH'
source /usr/share/bash-completion/bash_completion
__load_completion pelta2velune || { echo "bash-completion did not load the completion" >&2; exit 3; }
compspec=$(complete -p pelta2velune) || exit 3
function=$(sed -nE 's/.* -F ([^ ]+) .*/\1/p' <<<"$compspec")
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
read -r -a COMP_WORDS <<<"${COMP_LINE//=/ = }"
[[ $COMP_LINE == *' ' || $COMP_LINE == *= ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$function" pelta2velune "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort
BASH
offered() {
  (cd "$work/files" &&
    env -i PATH="$PATH" HOME="$work" LC_ALL=C.UTF-8 XDG_DATA_DIRS="$data_dir" \
      BASH_COMPLETION_USER_DIR="$work/no-user-completions" \
      bash --norc --noprofile "$work/complete.bash" "$1" | paste -sd' ')
}

mkdir -p "$work/files/saves" "$work/files/Pelta folder"
touch "$work/files/velune.db" "$work/files/velune.db-journal" "$work/files/notes.txt" \
  "$work/files/saves/old.db"
all_options=$(paste -sd' ' "$work/help-options" | tr ' ' '\n' | sort | paste -sd' ')
all_files="Pelta folder notes.txt saves velune.db velune.db-journal"

# line | what the completion must offer
cases=(
  "pelta2velune --sk|--skip-existing"
  "pelta2velune --|$all_options"
  "pelta2velune |$all_options"
  "pelta2velune --db |Pelta folder saves velune.db"
  "pelta2velune --db=|Pelta folder saves velune.db"
  "pelta2velune --db saves/|saves/old.db"
  "pelta2velune --pelta |Pelta folder saves"
  "pelta2velune --pelta=|Pelta folder saves"
  "pelta2velune --report |$all_files"
  "pelta2velune --backup=|$all_files"
  "pelta2velune --backup --qu|--quiet"
  "pelta2velune --pelta x --db y.db --dry|--dry-run"
)
for case in "${cases[@]}"; do
  line=${case%%|*}
  expected=${case#*|}
  got=$(offered "$line") || { fail "completing \"$line\" did not run"; continue; }
  [[ $got == "$expected" ]] ||
    fail "completing \"$line\" offers \"$got\"; expected \"$expected\""
done

((failures == 0)) || exit 1
echo "ok: the manual page and the bash completion list every option of --help"
