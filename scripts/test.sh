#!/usr/bin/env bash
# Set-up, build and every test: the source checks (clang-format, shellcheck), a short fuzzing run of
# every fuzz target, the debug and the sanitizer (ASan + UBSan) configurations, each built and tested in
# full (unit, platform, e2e, gui, package, reliability), the ThreadSanitizer configuration's unit and
# platform tests, and, run as root, the debug build's real-process tests (e2e, reliability, package)
# once more as the unprivileged user kiv-tester.
#
# The tests that wait out real ticks hold each ctest run to its longest case, whatever the cores, so
# the rest runs beside them: the asan, fuzz and tsan builds and the fuzzing at the lowest CPU priority
# beside the tests before them, and the desktop user's tests beside root's.
#
# The terminal gets one line per step as it ends (a step run beside others: when it is collected) and,
# at the end, one summary: for the fuzzing and for each configuration the tests passed, failed and
# skipped and the time its own steps took, the failed tests by name, the log's path, and a closing line
# "Total: N passed, N failed" over everything that ran. Each fuzz target counts as one test; a step
# that fails before its tests could run (installing, configuring, building) counts as one failure.
# Compiler output, every test's progress line and the fuzzer's statistics go to build/test.log,
# rewritten on every run.
#
# Goes on after a failure, so one run reports every configuration. Exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)

mkdir -p build || exit 1
log="$root/build/test.log"
: >"$log" || exit 1
jobs=$(nproc)
# The end-to-end and reliability tests mostly wait out ticks and grace periods: this many of them
# run a core.
sleeping_per_core=16

passed_total=0
failed_total=0
skipped_total=0
summary=()       # one line per group of tests, for the closing table
failed_names=()  # "<group>: <test> (<how>)"

seconds_since() {
  awk -v from="$1" -v now="${EPOCHREALTIME/./}" 'BEGIN { printf "%.1f s", (now - from) / 1e6 }'
}
log_lines() { wc -l <"$log"; }

# Runs one step with its output appended to the log, under a header, and prints
# "<name> ok|FAILED <time>". On failure it also prints the step's last lines and where the rest is,
# unless the first argument is --quiet (ctest, whose failures the summary names). Leaves in
# step_first the log's line where the step's output begins and in step_us its time in microseconds.
# Returns the step's status.
step() {
  local quiet=no name started status
  if [ "$1" = --quiet ]; then
    quiet=yes
    shift
  fi
  name=$1
  shift
  printf '%-34s' "$name"
  printf '\n===== %s: %s\n' "$name" "$*" >>"$log"
  step_first=$(($(log_lines) + 1))
  started=${EPOCHREALTIME/./}
  "$@" >>"$log" 2>&1 </dev/null
  status=$?
  step_us=$((${EPOCHREALTIME/./} - started))
  step_result "$quiet" "$name" "$status"
}
# Prints a step's line and, when it failed and $1 is "no", its last lines; returns its status $3.
step_result() {
  local quiet=$1 name=$2 status=$3 time
  time=$(awk -v us="$step_us" 'BEGIN { printf "%.1f s", us / 1e6 }')
  if [ "$status" -eq 0 ]; then
    printf 'ok      %10s\n' "$time"
    return 0
  fi
  printf 'FAILED  %10s (status %d)\n' "$time" "$status"
  if [ "$quiet" = no ]; then
    echo "---- last lines of '$name'; all of it in $log from line $step_first ----"
    tail -n +"$step_first" "$log" | tail -n 40
    echo "----"
  fi
  return "$status"
}

# A step that runs beside the ones after it (a build at the lowest priority while tests sleep through
# ticks, the tests as the desktop user beside root's): start_step starts it with its output in a file
# of its own, finish_step waits for it, appends that output to the log under its header and prints its
# line as step does, with the time the step itself took. Sets and returns what step does.
declare -A step_pid step_file
start_step() {
  local name=$1
  shift
  step_file[$name]=$(mktemp "$root/build/step.XXXXXX")
  (
    # A step that first waits for another writes the time it began its work here.
    export KIV_STEP_BEGUN="${step_file[$name]}.begun"
    started=${EPOCHREALTIME/./}
    "$@" </dev/null
    status=$?
    [ -s "$KIV_STEP_BEGUN" ] && started=$(<"$KIV_STEP_BEGUN")
    echo "$status $((${EPOCHREALTIME/./} - started))" >"${step_file[$name]}.end"
    exit "$status"
  ) >"${step_file[$name]}" 2>&1 &
  step_pid[$name]=$!
}
finish_step() {
  local quiet=no name status=1
  if [ "$1" = --quiet ]; then
    quiet=yes
    shift
  fi
  name=$1
  wait "${step_pid[$name]}"
  step_us=0
  [ -s "${step_file[$name]}.end" ] && read -r status step_us <"${step_file[$name]}.end"
  printf '%-34s' "$name"
  printf '\n===== %s (beside the steps before it)\n' "$name" >>"$log"
  step_first=$(($(log_lines) + 1))
  cat "${step_file[$name]}" >>"$log"
  # The .end file stays until the run ends: a step started after this one may still wait for it.
  rm -f "${step_file[$name]}" "${step_file[$name]}.begun"
  step_result "$quiet" "$name" "$status"
}
# The step's output so far.
step_output() { tail -n +"$step_first" "$log"; }

# Adds a group's figures to the totals and a row to the closing table.
record() {
  local group=$1 passed=$2 failed=$3 skipped=$4 time=$5
  passed_total=$((passed_total + passed))
  failed_total=$((failed_total + failed))
  skipped_total=$((skipped_total + skipped))
  summary+=("$(printf '  %-30s %7d %7d %8d %11s' "$group" "$passed" "$failed" "$skipped" "$time")")
}

# Runs the configure and build steps of a group, or, with a fourth argument "beside", finishes the
# two that build_beside started; a failure counts as one failed test of the group, named after the step,
# and ends the group. Returns non-zero when a step failed; leaves in prepare_us the steps' time.
prepare() {
  local group=$1 started=$2 preset=$3 what=configure status
  if [ "${4:-}" = beside ]; then
    what="configure or build"
    finish_step "$preset: configure, build"
    status=$?
    prepare_us=$step_us
  else
    step "$preset: configure" cmake --preset "$preset"
    status=$?
    prepare_us=$step_us
    if [ "$status" -eq 0 ]; then
      what=build
      step "$preset: build" cmake --build --preset "$preset" -j "$jobs"
      status=$?
      prepare_us=$((prepare_us + step_us))
    fi
  fi
  [ "$status" -eq 0 ] && return 0
  failed_names+=("$preset: $what failed (status $status; see $log)")
  record "$group" 0 1 0 "$(seconds_since "$started")"
  return 1
}
# Configures and builds preset $1 in the background at the lowest CPU priority, so that it takes only
# what the tests running meanwhile leave, once the background step $2 (when given, else "") has ended;
# prepare ... beside collects it. The step is "$1: configure, build", or, with a command after the two
# (which then runs once the build is done, at the same priority), $3. A failed configure or build
# ends the step with status 125.
build_beside() {
  local preset=$1 after="" name="$1: configure, build"
  [ -z "${2:-}" ] || after="${step_file[$2]}.end"
  shift 2 2>/dev/null || shift
  if [ $# -gt 0 ]; then
    name=$1
    shift
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  start_step "$name" nice -n 19 bash -c '
    preset=$1 jobs=$2 after=$3
    shift 3
    if [ -n "$after" ]; then
      while [ ! -e "$after" ]; do sleep 0.5; done
      echo "${EPOCHREALTIME/./}" >"$KIV_STEP_BEGUN"
    fi
    cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" || exit 125
    [ $# -eq 0 ] || exec "$@"' build "$preset" "$jobs" "$after" "$@"
}

# Runs ctest through step (or finishes the background step named $4 that runs it) and adds the group's
# row from ctest's closing block: "<p>% tests passed, <f> tests failed out of <n>" (disabled tests are
# not in <n>, skipped ones count as passed), then the tests that did not run and those that failed,
# one "<number> - <name> (<how>)" line each. $1: the group, $2: how its failed tests are named, $3:
# the microseconds its row counts before the tests (its build), the rest: the ctest command.
ctest_row() {
  local group=$1 prefix=$2 before=$3 report ctest_status passed failed skipped name
  shift 3
  if [ "$1" = --beside ]; then
    finish_step --quiet "$2"
  else
    step --quiet "$prefix: tests" "$@"
  fi
  ctest_status=$?
  local time
  time=$(awk -v us="$((before + step_us))" 'BEGIN { printf "%.1f s", us / 1e6 }')
  report=$(step_output | awk -v prefix="$prefix" '
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ { failed = $4; total = $NF; seen = 1 }
    /^The following tests did not run:/ { list = "skipped"; next }
    /^The following tests FAILED:/ { list = "failed"; next }
    /^[ \t]+[0-9]+ - .* \([^()]*\)$/ {
      if (list == "skipped") {
        skipped++
        if ($0 ~ /\(Skipped\)$/) skippedAmongPassed++
      } else if (list == "failed") {
        line = $0
        sub(/^[ \t]+[0-9]+ - /, "", line)
        sub(/  # GetParam\(\) = [^(]*/, " ", line)
        print "name " prefix ": " line
      }
      next
    }
    { list = "" }
    END { if (seen) print "counts", total - failed - skippedAmongPassed, failed, skipped + 0 }')
  if ! grep -q '^counts ' <<<"$report"; then
    # No closing block: ctest itself failed (no tests found, a crash).
    failed_names+=("$prefix: ctest ended without a result (status $ctest_status; see $log)")
    record "$group" 0 1 0 "$time"
    return
  fi
  read -r _ passed failed skipped < <(grep '^counts ' <<<"$report")
  while IFS= read -r name; do
    failed_names+=("$name")
  done < <(sed -n 's/^name //p' <<<"$report")
  if [ "$ctest_status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    # Every test passed, yet ctest reports an error: still a failure.
    failed=1
    failed_names+=("$prefix: ctest exited with status $ctest_status")
  fi
  record "$group" "$passed" "$failed" "$skipped" "$time"
}

# --- The real-process tests as a desktop user -------------------------------------------------------
# Run by root alone, the suite can't see what only a user meets: another process's /proc it can't
# read, no fanotify, another user's names in /dev/shm. So the dev build's e2e, reliability and package
# tests run once more as the user kiv-tester (made here when missing), with a fresh HOME and TMPDIR of
# its own and no XDG_RUNTIME_DIR. The build tree stays root's, read-only to that user: in a private
# mount namespace, the places where ctest and the tests write in it (Testing, test-prefix, the install
# manifests) are bound to that user's own scratch directory.
desktop_user=kiv-tester
desktop_labels='e2e|reliability|package'
# shellcheck disable=SC2317 # runs through start_step
as_desktop_user() {
  local build="$root/build/dev" scratch entry
  id -u "$desktop_user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$desktop_user" || return
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-desktop-user.XXXXXX") || return
  mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/Testing" "$scratch/test-prefix" "$build/Testing" \
    "$build/test-prefix" || return
  for entry in install_manifest.txt install_manifest_bundles.txt; do
    { : >"$scratch/$entry" && { [ -e "$build/$entry" ] || : >"$build/$entry"; }; } || return
  done
  chown -R "$desktop_user:" "$scratch" || return
  if ! setpriv --reuid="$desktop_user" --regid="$(id -g "$desktop_user")" --init-groups \
    test -r "$build/CTestTestfile.cmake" -a -r "$root/CMakePresets.json"; then
    echo "$desktop_user can't read the build tree $build: every folder above it must be readable by others"
    return 1
  fi
  echo "as $desktop_user (uid $(id -u "$desktop_user")), HOME and TMPDIR in $scratch"
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private bash -c '
    build=$1 scratch=$2 user=$3
    shift 3
    for entry in Testing test-prefix install_manifest.txt install_manifest_bundles.txt; do
      mount --bind "$scratch/$entry" "$build/$entry" || exit
    done
    exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
      env -i PATH="$PATH" LANG=C.UTF-8 USER="$user" LOGNAME="$user" HOME="$scratch/home" TMPDIR="$scratch/tmp" "$@"
  ' as-desktop-user "$build" "$scratch" "$desktop_user" "$@"
  local status=$?
  rm -rf "$scratch"
  return "$status"
}

# The two checks below run through step, which shellcheck cannot follow.
# shellcheck disable=SC2317
# Every tracked C++ file as .clang-format lays it out; prints the files that deviate.
check_format() {
  local deviating
  deviating=$(git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
  [ -z "$deviating" ] && return 0
  echo "Not as .clang-format lays them out (clang-format -i FILE fixes it):"
  echo "$deviating"
  return 1
}

# Every tracked shell script, at shellcheck's default severity.
# shellcheck disable=SC2317
check_shell() {
  git ls-files -z '*.sh' | xargs -0 shellcheck
}

# The whole run is one function, read in full before it starts, so that editing this file while it
# runs cannot change the run.
main() {
  rm -f "$root"/build/step.*
  # --- Dependencies -----------------------------------------------------------------------------------
  if ! step "dependencies" scripts/install-dependencies.sh; then
    failed_names+=("installing the dependencies (see $log)")
    record "dependencies" 0 1 0 "-"
  fi

  # --- Source checks: each counts as one test ---------------------------------------------------------
  started=${EPOCHREALTIME/./}
  check_failed=0
  if ! step "checks: clang-format" check_format; then
    check_failed=$((check_failed + 1))
    failed_names+=("checks: clang-format (files that deviate from .clang-format are listed in $log)")
  fi
  if ! step "checks: shellcheck" check_shell; then
    check_failed=$((check_failed + 1))
    failed_names+=("checks: shellcheck (its findings are in $log)")
  fi
  record "checks (format, shellcheck)" $((2 - check_failed)) "$check_failed" 0 "$(seconds_since "$started")"

  # --- Every configuration: dev and asan with every label, tsan with unit and platform (its preset's
  # filter), dev's real-process tests as a desktop user, and fuzzing. The tests that wait out real ticks
  # hold each ctest run to its longest case whatever the cores, so the rest is done beside them: dev's
  # build goes first, at full speed; beside the dev tests run the desktop user's and, at the lowest
  # priority, the asan build, then the fuzz build and the fuzzing; the tsan build beside the asan tests.
  # One CPU-bound test per core at a time; the sleeping ones, up to sleeping_per_core a core, beside them
  # (tests/CMakeLists.txt).
  parallel=$((jobs * sleeping_per_core))
  started=${EPOCHREALTIME/./}
  dev_built=no
  prepare "dev (every label)" "$started" dev && dev_built=yes
  dev_us=$prepare_us
  build_beside asan
  # Fuzzing: each target for 10 s, and 20 s more at the real sizes where it has seeds for them.
  fuzz_step="fuzz: build, run (10 s, +20 s)"
  build_beside fuzz "asan: configure, build" "$fuzz_step" scripts/fuzz.sh 10
  if [ "$dev_built" = yes ]; then
    if [ "$(id -u)" -eq 0 ]; then
      start_step "dev as $desktop_user: tests" as_desktop_user ctest --preset dev -L "$desktop_labels" -j "$parallel"
    fi
    ctest_row "dev (every label)" dev "$dev_us" ctest --preset dev -j "$parallel"
    if [ "$(id -u)" -eq 0 ]; then
      ctest_row "dev as $desktop_user" "dev as $desktop_user" 0 --beside "dev as $desktop_user: tests"
    else
      echo "dev as unprivileged user          skipped: the dev tests above ran as $(id -un), not root"
    fi
  fi

  started=${EPOCHREALTIME/./}
  asan_built=no
  prepare "asan (every label)" "$started" asan beside && asan_built=yes
  asan_us=$prepare_us
  build_beside tsan
  [ "$asan_built" = no ] || ctest_row "asan (every label)" asan "$asan_us" ctest --preset asan -j "$parallel"

  finish_step "$fuzz_step"
  fuzz_status=$?
  # fuzz.sh announces each session with "== fuzz: <target> for ..." and libFuzzer ends a clean run with
  # "Done <n> runs"; fuzz.sh stops at the first target that finds a fault, so that target is the last
  # one announced.
  targets=$(step_output | sed -n 's/^== fuzz: \([^ ]*\) for .*/\1/p')
  clean=$(step_output | grep -c '^Done [0-9]* runs')
  failed=0
  if [ "$fuzz_status" -eq 125 ]; then
    failed=1
    failed_names+=("fuzz: configure or build failed (see $log)")
  elif [ "$fuzz_status" -ne 0 ]; then
    failed=1
    target=$(tail -n 1 <<<"${targets:-fuzz.sh}")
    failed_names+=("fuzz: $target (status $fuzz_status; the input is in build/fuzz/fuzz-artifacts)")
  fi
  count=$(grep -c . <<<"$targets")
  record "fuzz ($count session$([ "$count" -eq 1 ] || echo s))" "$clean" "$failed" 0 \
    "$(awk -v us="$step_us" 'BEGIN { printf "%.1f s", us / 1e6 }')"

  started=${EPOCHREALTIME/./}
  if prepare "tsan (unit, platform)" "$started" tsan beside; then
    ctest_row "tsan (unit, platform)" tsan "$prepare_us" ctest --preset tsan -j "$parallel"
  fi

  rm -f "$root"/build/step.*
  # --- Summary ------------------------------------------------------------------------------------------
  echo
  echo "Summary                           passed  failed  skipped         time"
  for line in "${summary[@]}"; do
    echo "$line"
  done
  if [ ${#failed_names[@]} -gt 0 ]; then
    echo "Failed:"
    for name in "${failed_names[@]}"; do
      echo "  $name"
    done
  fi
  echo "Every step's output and every test's progress line: $log"
  closing="Total: $passed_total passed, $failed_total failed"
  [ "$skipped_total" -gt 0 ] && closing="$closing, $skipped_total skipped"
  echo "$closing"
  [ "$failed_total" -eq 0 ]
}

main; exit
