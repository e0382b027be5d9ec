#!/usr/bin/env bash
# The real guardian under valgrind memcheck for a while (default 300 s): scripts/soak-valgrind.sh [seconds]
#
# Builds the dev configuration, installs the bundles into a scratch prefix with a scratch HOME, switches
# supervision on and starts the installed guardian under memcheck (Kiv itself runs natively: children
# are not traced). Along the way Kiv is killed from outside and made to hang (SIGUSR1), so the guardian
# relaunches, force-kills and relaunches again; at the end the flag is removed and the guardian ends
# by itself. Prints the timeline and valgrind's summary; the whole log is kept in
# build/dev/test-output/soak-valgrind.log. Exits non-zero when memcheck reports an error, a block
# definitely lost, or the guardian does not end with status 0. Leaves no process or file behind, also
# when interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-300}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak-valgrind.sh [seconds]   (a positive whole number; default 300)" >&2
  exit 2
fi

scripts/install-dependencies.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${KIV_JOBS:-6}" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-soak-XXXXXX")
prefix=$scratch/prefix
home=$scratch/home
# shellcheck source=lib/kiv.sh
source scripts/lib/kiv.sh
runtime=$(kiv_runtime_directory "$home")
kiv_bundle_paths "$prefix"
kiv=$kiv_exe
guardian_executable=$guardian_exe
log=$root/build/dev/test-output/soak-valgrind.log
mkdir -p "$(dirname "$log")"
guardian=

# Live processes whose executable lies below the scratch prefix.
processes_below() {
  local entry pid target
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    target=$(readlink "$entry/exe" 2>/dev/null) || continue
    target=${target% (deleted)}
    [[ $target == "$prefix"/* ]] || continue
    [[ $(awk '{print $3}' "$entry/stat" 2>/dev/null) == [ZX] ]] && continue
    echo "$pid"
  done
}

kiv_instances() {
  local pid
  for pid in $(processes_below); do
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$kiv" ]] && echo "$pid"
  done
  return 0
}

cleanup() {
  if [[ -n $guardian ]]; then
    kill -KILL "$guardian" 2>/dev/null || true
  fi
  local round
  for round in 1 2 3 4 5; do
    local left
    mapfile -t left < <(processes_below)
    [[ ${#left[@]} -eq 0 ]] && break
    kill -KILL "${left[@]}" 2>/dev/null || true
    sleep 0.5
  done
  if [[ -n $guardian ]]; then
    wait "$guardian" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$SECONDS
say() { printf '[%4ds] %s\n' $((SECONDS - start)) "$*"; }

# The first Kiv not in "$@", within $1 seconds; empty when none came.
await_new_kiv() {
  local deadline=$((SECONDS + $1)) pid known
  shift
  while ((SECONDS < deadline)); do
    for pid in $(kiv_instances); do
      known=0
      for k in "$@"; do [[ $pid == "$k" ]] && known=1; done
      ((known)) || { echo "$pid"; return 0; }
    done
    sleep 0.2
  done
}

await_gone() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    [[ -d /proc/$1 && $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != [ZX] ]] || return 0
    sleep 0.2
  done
  return 1
}

cmake --install build/dev --prefix "$prefix" >/dev/null
mkdir -p "$runtime"
chmod 700 "$runtime"
printf yes >"$runtime/recovery-enabled"

HOME=$home valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite --track-fds=yes --child-silent-after-fork=yes --error-exitcode=99 \
  --log-file="$log" \
  "$guardian_executable" </dev/null >"$scratch/guardian.out" 2>&1 &
guardian=$!
say "guardian $guardian started under memcheck for ${seconds} s"

seen=()
round=0
while ((SECONDS - start < seconds - 20)); do
  current=$(await_new_kiv 90 "${seen[@]}")
  if [[ -z $current ]]; then
    say "no new Kiv came up within 90 s"
    break
  fi
  seen+=("$current")
  say "Kiv $current up ($(tr '\0' ' ' <"/proc/$current/cmdline" 2>/dev/null))"
  sleep 8
  ((SECONDS - start < seconds - 20)) || break
  if ((round % 2 == 0)); then
    say "kill -KILL $current (from outside)"
    kill -KILL "$current"
  else
    say "kill -USR1 $current (hangs; the guardian must kill it after its grace)"
    kill -USR1 "$current"
    if await_gone "$current" 120; then
      say "Kiv $current was killed by the guardian"
    else
      say "the hung Kiv $current outlived its grace"
    fi
  fi
  round=$((round + 1))
done
while ((SECONDS - start < seconds)); do sleep 1; done

say "removing the recovery flag"
rm -f "$runtime/recovery-enabled"
status=0
wait "$guardian" || status=$?
guardian=
say "guardian ended with status $status"

# valgrind 3.19 does not know pidfd_open (434): under memcheck the platform layer takes its kill(2) path.
unhandled=$(grep -c 'unhandled amd64-linux syscall' "$log" || true)
((unhandled == 0)) || echo "valgrind: $unhandled calls of system calls it does not handle ($(grep -o 'unhandled amd64-linux syscall: [0-9]*' "$log" | sort -u | sed 's/.*: //' | tr '\n' ' '))"
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|in use at exit|All heap blocks|FILE DESCRIPTORS' "$log" || true
[[ -s $scratch/guardian.out ]] && { echo "the guardian printed:"; cat "$scratch/guardian.out"; }

errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9][0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
definitely=$(sed -n 's/.*definitely lost: \([0-9,][0-9,]*\) bytes.*/\1/p' "$log" | tail -n 1)
if [[ $status != 0 || ${errors:-1} != 0 || ${definitely:-0} != 0 || $round -lt 2 ]]; then
  echo "soak failed: status $status, errors ${errors:-?}, definitely lost ${definitely:-0} bytes, $round rounds" >&2
  exit 1
fi
echo "soak passed: $round rounds of kills and hangs, no memcheck error, nothing definitely lost"
