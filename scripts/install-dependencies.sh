#!/usr/bin/env bash
# Installs, by name from Debian 12, the packages that building and running need. Idempotent: does
# nothing when all are present. Uses sudo when not root.
#
#   scripts/install-dependencies.sh              everything: building every configuration, the tests,
#                                                the benchmarks, fuzzing, the source checks (the test
#                                                command, scripts/test.sh, runs this)
#   scripts/install-dependencies.sh --programs   only what building the programs and running the
#                                                demonstration need (scripts/demo.sh runs this)
set -euo pipefail

# The compiler, the build tools and the libraries the programs are built with.
programs=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libplist-dev libgtk-3-dev
)
# The rest: the test and benchmark libraries, clang (fuzzing), the real-window tests' X tools, what the
# tests check the login entry with (desktop-file-utils, systemd's autostart generator), the soak and
# fault tools, the source checks, and git.
tests=(
  git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang
  xvfb xdotool imagemagick x11-utils
  procps desktop-file-utils
  systemd
  valgrind strace
  clang-format shellcheck
)

case "${1:-}" in
"") packages=("${programs[@]}" "${tests[@]}") ;;
--programs) packages=("${programs[@]}") ;;
*)
  echo "usage: scripts/install-dependencies.sh [--programs]" >&2
  exit 64
  ;;
esac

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
