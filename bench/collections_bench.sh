#!/usr/bin/env bash
# Times collection listings and edits at scale: a wm file with 10,000 custom keybinds
# in one table and a rules file with 10,000 window rules (each about 750 KiB), beside
# sha256sum of the six files (the floor). Prints one line per command.
#
#   bench/collections_bench.sh [BUILD_DIR] [RUNS]
#
# Everything lives in a throwaway directory; no real configuration is read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
runs=${2:-5}
bin="$root/$build/lumaren-config"
[ -x "$bin" ] || { echo "no program at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/lm-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cfg="$work/config"
mkdir -p "$cfg" "$work/home" "$work/state"
for f in wm layout input outputs rules appearance; do : >"$cfg/$f.toml"; done

python3 - "$cfg" <<'PY'
import sys
cfg = sys.argv[1]
with open(cfg + "/wm.toml", "w") as f:
    f.write("[blur]\nradius = 5\n\n[keybinds.custom]\n")
    for i in range(10000):
        f.write('"Ctrl+Alt+Shift+K%05d" = "notify-send \'binding %d\' --urgency=low --app=x"\n' % (i, i))
with open(cfg + "/rules.toml", "w") as f:
    f.write("# rules\n")
    for i in range(10000):
        f.write('[[window]]\napp_id = "org.example.app%05d"\nfloating = true\nworkspace = %d\n\n' % (i, i % 9 + 1))
PY

lm() {
  env -i HOME="$work/home" XDG_STATE_HOME="$work/state" PATH=/usr/bin:/bin \
    LUMAREN_CONFIG="$cfg/wm.toml" LUMAREN_LAYOUT="$cfg/layout.toml" \
    LUMAREN_INPUT="$cfg/input.toml" LUMAREN_OUTPUTS="$cfg/outputs.toml" \
    LUMAREN_RULES="$cfg/rules.toml" LUMAREN_APPEARANCE="$cfg/appearance.toml" \
    "$bin" "$@"
}

lm snapshot >"$work/snapshot.json" || { cat "$work/snapshot.json" >&2; exit 1; }
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
d = json.load(open(work + "/snapshot.json"))
g, kb, wr = d["generation"], d["custom_keybinds"], d["window_rules"]
def req(name, members):
    json.dump(dict({"protocol": 1, "expected_generation": g}, **members), open("%s/%s.json" % (work, name), "w"))
req("keybind_add_1", {"custom_keybind_changes": [{"op": "add", "chord": "Ctrl+Alt+Q", "command": "x"}]})
req("keybind_add_10000", {"custom_keybind_changes": [{"op": "add", "chord": "Ctrl+Alt+Q%d" % i, "command": "x"} for i in range(10000)]})
req("keybind_delete_10000", {"custom_keybind_changes": [{"op": "delete", "id": k["id"]} for k in kb]})
req("rule_update_1", {"window_rule_changes": [{"id": wr[5000]["id"], "values": {"floating": False}}]})
req("rule_update_10000", {"window_rule_changes": [{"id": r["id"], "values": {"workspace": 3}} for r in wr]})
req("rule_delete_5000", {"window_rule_changes": [{"op": "delete", "id": r["id"]} for r in wr[::2]]})
req("rule_add_1000", {"window_rule_changes": [{"op": "add", "values": {"app_id": "x%d" % i}} for i in range(1000)]})
PY

now_ns() { date +%s%N; }
time_runs() {  # command... ; prints milliseconds per run
  local start end
  start=$(now_ns)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(now_ns)
  echo $(((end - start) / runs / 1000000))
}

floor=$(time_runs sha256sum "$cfg"/*.toml)
printf '%-28s %6s ms\n' "sha256sum (floor)" "$floor"
printf '%-28s %6s ms\n' "snapshot" "$(time_runs lm snapshot)"
for r in keybind_add_1 keybind_add_10000 keybind_delete_10000 rule_update_1 rule_update_10000 \
  rule_delete_5000 rule_add_1000; do
  lm validate --request "$work/$r.json" >"$work/out.json" || { head -c 300 "$work/out.json" >&2; exit 1; }
  printf '%-28s %6s ms\n' "validate $r" "$(time_runs lm validate --request "$work/$r.json")"
done
