#!/usr/bin/env bash
# Runs lumaren-config on the bundled example configuration in a throwaway HOME, so
# nothing of the real desktop is read or written.
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config/lumaren"
cp "$root"/examples/*.toml "$home/.config/lumaren/" 2>/dev/null || true
env -i HOME="$home" PATH=/usr/bin:/bin "$root/$build/lumaren-config" snapshot
