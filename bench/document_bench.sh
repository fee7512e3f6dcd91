#!/usr/bin/env bash
# Times the configuration document model alone, inside the test program: reading and
# listing a file just under 1 MiB in 100,000 short lines (5,001 tables, 95,000
# entries), one keyed lookup per entry, and one edit with the re-index it causes.
# Prints the best figure of each over RUNS runs.
#
#   bench/document_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
runs=${2:-10}
bin="$root/$build/lumaren_tests"
[ -x "$bin" ] || { echo "no test program at $bin (build first)" >&2; exit 1; }

out=$(mktemp /tmp/lm-bench.XXXXXX)
trap 'rm -f "$out"' EXIT
for ((i = 0; i < runs; i++)); do
  if ! "$bin" --gtest_filter=ConfigDocument.DISABLED_Benchmark \
      --gtest_also_run_disabled_tests >>"$out" 2>&1; then
    echo "the benchmark failed:" >&2
    tail -n 20 "$out" >&2
    exit 1
  fi
done
# Its figures are the lines "<what>: <number> ms".
awk -v n="$runs" -F': ' '/ ms$/ && $1 !~ /^\[/ {
  v = $2 + 0
  if (!($1 in best)) order[++count] = $1
  if (!($1 in best) || v < best[$1]) best[$1] = v
} END {
  if (count == 0) { print "no figures in the output" > "/dev/stderr"; exit 1 }
  for (i = 1; i <= count; i++) printf "%-44s %8.3f ms (best of %d)\n", order[i] ":", best[order[i]], n
}' "$out"
