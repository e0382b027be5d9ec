#!/usr/bin/env bash
# A day of guardian ticks (28,800 at 3 s) on the fake platform under AddressSanitizer, with launches,
# kills and wakes mixed in: scripts/soak-fake.sh
#
# Builds the asan configuration and runs the soak program, which prints the heap in use every 1,440
# ticks and the events it went through; it fails when the heap grows across the second half beyond
# the fake's own records, and LeakSanitizer fails it on any leak at exit. The same program runs in
# ctest under the label `reliability`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -j "${KIV_JOBS:-6}" --target kiv_soak_tests >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build/asan/tests/kiv_soak_tests
