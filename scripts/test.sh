#!/usr/bin/env bash
# Set-up, build and every test: a short fuzzing run of the heartbeat reader, then the debug and the
# sanitizer (ASan + UBSan) configurations, each built and tested in full (unit, platform, e2e, gui).
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

jobs=$(nproc)

echo "== fuzz: build and a short run"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
mkdir -p build/fuzz
if ! scripts/fuzz.sh 10 >build/fuzz/fuzz.log 2>&1; then
  tail -n 60 build/fuzz/fuzz.log
  echo "fuzzing found a fault: see build/fuzz/fuzz.log and build/fuzz/fuzz-artifacts" >&2
  exit 1
fi
grep -E '^(== fuzz|Done )' build/fuzz/fuzz.log

for preset in dev asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
