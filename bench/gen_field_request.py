#!/usr/bin/env python3
"""Writes a change request with thousands of catalog field changes for the files a
snapshot describes: every field, PASSES times over, alternating between its default
and its configured value, so that most values really change and the last pass decides.

    python3 bench/gen_field_request.py SNAPSHOT.json PASSES > request.json

The desktop font and cursor fields are left out: changing them would start the desktop
sync, which is not what this request measures. Deterministic for one snapshot.
"""
import json
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_field_request.py SNAPSHOT.json PASSES")
    with open(sys.argv[1], encoding="utf-8") as fh:
        snapshot = json.load(fh)
    passes = int(sys.argv[2])
    fields = [f for f in snapshot["fields"]
              if not f["id"].startswith(("desktop.font.", "desktop.cursor."))]
    changes = []
    for p in range(passes):
        for f in fields:
            value = f["default"] if p % 2 == 0 else f.get("value", f["default"])
            changes.append({"id": f["id"], "value": value})
    request = {
        "protocol": 1,
        "expected_generation": snapshot["generation"],
        "changes": changes,
        "backup_dir": sys.argv[1] + ".backups",
    }
    json.dump(request, sys.stdout, separators=(",", ":"))


if __name__ == "__main__":
    main()
