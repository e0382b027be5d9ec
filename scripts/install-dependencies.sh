#!/usr/bin/env bash
# Installs, by name from Debian 12, every package that building, testing, fuzzing and the
# demonstration need. Idempotent: does nothing when all are present. Uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libplist-dev libgtk-3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang
  xvfb xdotool imagemagick x11-utils
  procps desktop-file-utils
  systemd
  valgrind strace
  clang-format shellcheck
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
