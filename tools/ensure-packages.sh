#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ make clang libclang-rt-14-dev libgtest-dev
  binutils strace util-linux fontconfig fonts-dejavu-core
  fonts-dejavu-extra libglib2.0-bin gsettings-desktop-schemas dbus dbus-bin dbus-daemon
  libpangoft2-1.0-0
  golang-github-burntsushi-toml-dev libtomlplusplus-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
