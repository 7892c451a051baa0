#!/usr/bin/env bash
# Builds the fuzz preset (clang 16, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every fuzz target, or the ones named, for the given number of seconds each (default
# 60), one after another. Each target starts from its seeds in fuzz/corpus/<target> plus what
# earlier runs found (build/fuzz/corpus/<target>); the repository's seeds are never changed.
# A crash, a hang (60 s for one input: a bound for hangs only, as an input takes microseconds
# and a starved process must not fail) or more than 1 GB of memory fails the run; the input is
# kept in build/fuzz/artifacts/<target>/ and can be replayed with build/fuzz/fuzz/fuzz_<target> FILE.
#   bash scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(score_file decimal utf8_paths progress_line)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

# Longest inputs: a score file spans several read buffers (8192 bytes); numerals and paths need
# less room.
declare -A max_len=([score_file]=20000 [decimal]=1000 [utf8_paths]=2000 [progress_line]=64)

status=0
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target artifacts=build/fuzz/artifacts/$target
  log=build/fuzz/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  echo "fuzz_$target: ${seconds}s"
  if ! build/fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=1024 \
      -max_len="${max_len[$target]:-4096}" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz_$target FAILED; the end of $log:" >&2
    tail -n 40 "$log" >&2
    status=1
    continue
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 3 "$log"
done
exit "$status"
