#!/usr/bin/env bash
# Makes the bash completion of pelta2velune from the program's own --help, so that every option
# --help lists is completed, a new one too:
#   completion.sh PROGRAM TEMPLATE OUTPUT
# In TEMPLATE, @OPTIONS@ becomes the options and @VALUE_OPTIONS@ those followed by a value
# ("--report FILE"), as one case pattern; the template completes the values it knows better.
set -euo pipefail
program=$1
template=$2
output=$3

# Only the option groups, which end where "Exit status:" begins: an example's continued command
# line can start with an option too.
help=$("$program" --help | sed '/^Exit status:/,$d')
# Option lines are indented and start with the option, after its short form if it has one:
# "      --report FILE      a CSV file ...", "  -q, --quiet ..."
option='^ +(-[[:alnum:]], )?(--[[:alnum:]][[:alnum:]-]*)'
options=$(sed -nE "s/${option}.*/\\2/p" <<<"$help" | awk '!seen[$0]++' | paste -sd' ')
value_options=$(sed -nE "s/${option}[ =][[:upper:]]+( .*)?$/\\2/p" <<<"$help" | paste -sd'|')
[[ -n $options && -n $value_options ]] ||
  { echo "completion.sh: no options in the --help of $program" >&2; exit 1; }

sed -e "s/@OPTIONS@/$options/" -e "s/@VALUE_OPTIONS@/$value_options/" "$template" >"$output.new"
mv "$output.new" "$output"
