#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, seeded from tests/fuzz/corpus/<target>.
set -euo pipefail
build=$(realpath "${1:-build/fuzz}")
seconds=${FUZZ_SECONDS:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  if [ -d "$root/tests/fuzz/corpus/$name" ]; then cp -r "$root/tests/fuzz/corpus/$name/." "$work/"; fi
  seeds=()
  [ -f "$root/tests/fuzz/$name.seeds" ] && while read -r d; do seeds+=("$root/$d"); done < "$root/tests/fuzz/$name.seeds"
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=0 "$work" "${seeds[@]}" >"$work/log" 2>&1); then
    tail -n 60 "$work/log"
    echo "fuzz: $name FAILED"
    status=1
  else
    grep -E '^(#[0-9]+\s+DONE|Done)' "$work/log" | tail -n 1 || true
  fi
  rm -rf "$work"
done
exit $status
