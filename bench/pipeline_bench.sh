#!/usr/bin/env bash
# Times `lumaren-config validate` and `apply` of a request with thousands of catalog
# field changes over six files near the 1 MiB limit, beside sha256sum of the same
# files (the floor: reading them once), and prints the ratios.
#
#   bench/pipeline_bench.sh [BUILD_DIR] [RUNS] [PASSES]
#
# The files are cut to about 1000 KiB so that the fields the request adds still fit.
# PASSES is how many times the request sets every catalog field (about 230 changes
# each). Everything lives in a throwaway directory; no real configuration is read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
runs=${2:-10}
passes=${3:-40}
bin="$root/$build/lumaren-config"
[ -x "$bin" ] || { echo "no program at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/lm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cfg="$work/config"
python3 "$root/bench/gen_large_config.py" "$cfg"
# The request adds every catalog field that a file lacks: leave it room under the limit.
python3 - "$cfg" <<'PY'
import os, sys
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    with open(path, "rb") as fh:
        lines = fh.read().split(b"\n")
    size = sum(len(l) + 1 for l in lines)
    while size > 1000 * 1024:
        size -= len(lines.pop()) + 1
    with open(path, "wb") as fh:
        fh.write(b"\n".join(lines) + b"\n")
PY
cp -r "$cfg" "$work/pristine"
mkdir -p "$work/home" "$work/state"

lm() {
  env -i HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/home/.config" \
    PATH=/usr/bin:/bin \
    LUMAREN_CONFIG="$cfg/wm.toml" LUMAREN_LAYOUT="$cfg/layout.toml" \
    LUMAREN_INPUT="$cfg/input.toml" LUMAREN_OUTPUTS="$cfg/outputs.toml" \
    LUMAREN_RULES="$cfg/rules.toml" LUMAREN_APPEARANCE="$cfg/appearance.toml" \
    "$bin" "$@"
}

lm snapshot >"$work/snapshot.json"
python3 "$root/bench/gen_field_request.py" "$work/snapshot.json" "$passes" >"$work/request.json"
changes=$(grep -o '"id":' "$work/request.json" | wc -l)

# One checked run of each first: a failing command would otherwise be timed as fast.
for command in validate apply; do
  if ! lm "$command" --request "$work/request.json" >"$work/$command.json"; then
    echo "$command failed:" >&2
    head -c 400 "$work/$command.json" >&2
    exit 1
  fi
  rm -rf "$cfg" && cp -r "$work/pristine" "$cfg"
done

now_ns() { date +%s%N; }

# Each apply gets the pristine files back first; the copy is timed apart and taken off.
time_runs() {  # restore(0/1) command... ; prints total nanoseconds
  local restore=$1 total=0 start end
  shift
  for ((i = 0; i < runs; i++)); do
    if [ "$restore" = 1 ]; then rm -rf "$cfg" && cp -r "$work/pristine" "$cfg"; fi
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    total=$((total + end - start))
  done
  echo "$total"
}

validate_ns=$(time_runs 0 lm validate --request "$work/request.json")
apply_ns=$(time_runs 1 lm apply --request "$work/request.json")
sha_ns=$(time_runs 0 sha256sum "$cfg"/wm.toml "$cfg"/layout.toml "$cfg"/input.toml \
  "$cfg"/outputs.toml "$cfg"/rules.toml "$cfg"/appearance.toml)

bytes=$(cat "$cfg"/*.toml | wc -c)
request_bytes=$(wc -c <"$work/request.json")
awk -v v="$validate_ns" -v a="$apply_ns" -v h="$sha_ns" -v n="$runs" -v b="$bytes" \
    -v c="$changes" -v r="$request_bytes" 'BEGIN {
  printf "input: %d bytes in six files; request of %d bytes with %d field changes\n", b, r, c
  printf "validate:  %8.2f ms per run (%d runs)   ratio %6.2f\n", v / n / 1e6, n, v / h
  printf "apply:     %8.2f ms per run (%d runs)   ratio %6.2f\n", a / n / 1e6, n, a / h
  printf "sha256sum: %8.2f ms per run\n", h / n / 1e6
}'
