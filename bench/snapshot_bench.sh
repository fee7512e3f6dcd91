#!/usr/bin/env bash
# Times `lumaren-config snapshot` over six files near the 1 MiB limit, beside
# sha256sum of the same files (the floor: reading them once), and prints the ratio.
#
#   bench/snapshot_bench.sh [BUILD_DIR] [RUNS]
#
# Everything lives in a throwaway directory; no real configuration is read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
runs=${2:-20}
bin="$root/$build/lumaren-config"
[ -x "$bin" ] || { echo "no program at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/lm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cfg="$work/config"
python3 "$root/bench/gen_large_config.py" "$cfg"
mkdir -p "$work/home" "$work/state"

run_snapshot() {
  env -i HOME="$work/home" XDG_STATE_HOME="$work/state" PATH=/usr/bin:/bin \
    LUMAREN_CONFIG="$cfg/wm.toml" LUMAREN_LAYOUT="$cfg/layout.toml" \
    LUMAREN_INPUT="$cfg/input.toml" LUMAREN_OUTPUTS="$cfg/outputs.toml" \
    LUMAREN_RULES="$cfg/rules.toml" LUMAREN_APPEARANCE="$cfg/appearance.toml" \
    "$bin" snapshot
}

# One checked run first: a failing command would otherwise be timed as fast.
if ! run_snapshot >"$work/snapshot.json"; then
  echo "snapshot failed:" >&2
  cat "$work/snapshot.json" >&2
  exit 1
fi

now_ns() { date +%s%N; }

time_runs() {  # command... ; prints total nanoseconds
  local start end
  start=$(now_ns)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(now_ns)
  echo $((end - start))
}

snap_ns=$(time_runs run_snapshot)
sha_ns=$(time_runs sha256sum "$cfg"/wm.toml "$cfg"/layout.toml "$cfg"/input.toml \
  "$cfg"/outputs.toml "$cfg"/rules.toml "$cfg"/appearance.toml)

bytes=$(cat "$cfg"/*.toml | wc -c)
entries=$(grep -c '=' "$cfg"/*.toml | awk -F: '{s += $2} END {print s}')
out_bytes=$(wc -c <"$work/snapshot.json")
awk -v s="$snap_ns" -v h="$sha_ns" -v n="$runs" -v b="$bytes" -v e="$entries" -v o="$out_bytes" 'BEGIN {
  printf "input: %d bytes in six files, about %d assignment lines; snapshot %d bytes\n", b, e, o
  printf "snapshot:  %8.2f ms per run (%d runs)\n", s / n / 1e6, n
  printf "sha256sum: %8.2f ms per run\n", h / n / 1e6
  printf "ratio:     %8.2f\n", s / h
}'
