#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a bounded time, side by side, and
# fails if any finds a crash, a sanitizer report or a model mismatch.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for h in "$build"/fuzz/fuzz_*; do
  [ -x "$h" ] || continue
  name=$(basename "$h")
  mkdir -p "$work/$name/corpus"
  regressions=$here/regressions/$name
  seeds=()
  [ -d "$regressions" ] && seeds=("$regressions")
  (cd "$work/$name" && "$h" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name/" \
      corpus "${seeds[@]}" > log 2>&1) &
  pids+=($!)
  names+=("$name")
done
[ ${#pids[@]} -gt 0 ] || { echo "no fuzz harnesses in $build/fuzz"; exit 1; }
status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || echo '?')
    echo "$name: $runs executions in ${seconds}s, no findings"
  else
    status=1
    echo "$name: FOUND A FAULT"; tail -n 40 "$work/$name/log"
    for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-*; do
      [ -e "$a" ] && { echo "input (base64):"; base64 -w0 "$a"; echo; }
    done
  fi
done
exit $status
