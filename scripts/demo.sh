#!/usr/bin/env bash
# Live demonstration: the guardian keeping the sample Kiv running, watched from outside.
#
# Builds the release configuration, installs the bundles into a scratch prefix, gives everything a
# scratch HOME, opens the sample Kiv plainly (it switches supervision on and starts its guardian), then
# kills Kiv, hangs it, and finally switches supervision off, narrating what the guardian does as it
# happens. About two minutes, most of it the guardian's 60-second grace for the hung Kiv.
#
# Leaves nothing behind: on every exit, Ctrl-C included, every process whose executable lies under the
# scratch prefix is killed and the scratch directories are removed.
set -euo pipefail
cd "$(dirname "$0")/.."

# --- Watching from outside ---------------------------------------------------------------------------
# Every live (not zombie) process whose executable lies under the prefix.
processes_under_prefix() {
  local dir pid exe
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    [[ $exe == "$prefix"/* ]] && is_live "$pid" && echo "$pid"
  done
  return 0
}

cleanup() {
  trap - INT TERM EXIT
  local pids
  for _ in $(seq 1 100); do
    pids=$(processes_under_prefix)
    [ -z "$pids" ] && break
    # shellcheck disable=SC2086 # one pid per word
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  wait 2>/dev/null || true
  rm -rf "$prefix"
}

# Whole seconds since the demonstration started.
elapsed_seconds() {
  echo $(((${EPOCHREALTIME/./} - start_us) / 1000000))
}

# Waits for the guardian's next Kiv and its first heartbeat; `current` becomes its pid.
# $1: how to announce it, up to the pid; $2: what failed when it never comes.
adopt_new_kiv() {
  await new_kiv 30 || fail "$2"
  current=$found
  known_kivs="$known_kivs"$'\n'"$current"
  say "$1 $current, arguments \"$(arguments_of "$current")\""
  await heartbeat_from_kiv 10 || fail "Kiv (pid $current) wrote no heartbeat"
  say "heartbeat from pid $current"
}

say() {
  local tenths=$(((${EPOCHREALTIME/./} - start_us) / 100000))
  printf '[%4d.%ds] %s\n' $((tenths / 10)) $((tenths % 10)) "$*"
}
fail() {
  say "DEMONSTRATION FAILED: $*"
  exit 1
}

# A process is live when it exists and is not a zombie (a process killed here may stay a zombie until
# its parent, often init, reaps it).
is_live() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z && ${stat:0:1} != X ]]
}
# Live processes running exactly this executable, one pid a line.
pids_of() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$(readlink "$dir/exe" 2>/dev/null)" = "$1" ] && is_live "$pid" && echo "$pid"
  done
  return 0
}
arguments_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | cut -d' ' -f2- | sed 's/ *$//'; }
parent_of() { awk '/^PPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
heartbeat_field() { sed -n "s/.*\"$1\":\\([-0-9.e+]*\\).*/\\1/p" "$runtime/heartbeat.json" 2>/dev/null; }
heartbeat_age() {
  local time
  time=$(heartbeat_field time)
  [ -n "$time" ] && awk -v t="$time" -v now="${EPOCHREALTIME}" 'BEGIN { printf "%.0f", now - t }'
  return 0
}

# Polls (every 0.2 s) until the named function prints something, or gives up after $2 seconds.
# The output is left in $found.
await() {
  local probe=$1 deadline=$((${EPOCHREALTIME/./} + $2 * 1000000))
  while :; do
    found=$($probe)
    [ -n "$found" ] && return 0
    [ "${EPOCHREALTIME/./}" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}
new_kiv() { pids_of "$kiv" | grep -vxF -e "${known_kivs:-0}" | head -n 1; }
guardian_pid() { pids_of "$guardian_exe" | head -n 1; }
flag_on() { [ "$(cat "$runtime/recovery-enabled" 2>/dev/null)" = yes ] && echo yes; return 0; }
heartbeat_from_kiv() { [ "$(heartbeat_field pid)" = "$current" ] && echo "$current"; return 0; }
kiv_gone() { is_live "$current" || echo gone; }
guardian_gone() { is_live "$guardian" || echo gone; }

# --- Build, install, scratch HOME -----------------------------------------------------------------------
scripts/install-dependencies.sh
echo "Building (release)..."
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kiv-demo.XXXXXX")
prefix=$(cd "$prefix" && pwd -P)
home="$prefix/home"
runtime="$home/Library/Application Support/Kiv/Runtime"
kiv="$prefix/Kiv.app/Contents/MacOS/Kiv"
guardian_exe="$prefix/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian"
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
mkdir -p "$home"
# A plain Kiv registers its guardian to start at login below $XDG_CONFIG_HOME when that is set: keep it
# in the scratch HOME, away from the real desktop's autostart folder.
unset XDG_CONFIG_HOME

start_us=${EPOCHREALTIME/./}
say "bundles installed in $prefix; HOME=$home"

# 1. A plain start: supervision on, guardian started from Kiv's own bundle.
HOME="$home" "$kiv" </dev/null >/dev/null 2>&1 &
current=$!
known_kivs=$current
say "opened Kiv plainly (pid $current)"
await flag_on 10 || fail "Kiv did not switch supervision on"
say "Kiv switched supervision on: recovery-enabled holds \"yes\""
await guardian_pid 10 || fail "no guardian started"
guardian=$found
say "guardian started (pid $guardian, parent $(parent_of "$guardian"), not Kiv: it runs detached)"
say "  every 3 s it reads the flag and the heartbeat and looks Kiv up among the running processes"
await heartbeat_from_kiv 10 || fail "Kiv wrote no heartbeat"
say "Kiv heartbeats every 2 s: $(cat "$runtime/heartbeat.json")"
sleep 5

# 2. Killed from outside: the guardian launches a new one in the background.
say "killing Kiv (pid $current) from outside with SIGKILL"
kill -KILL "$current"
wait "$current" 2>/dev/null || true
adopt_new_kiv "guardian relaunched Kiv: new pid" "the guardian did not relaunch Kiv"
sleep 3

# 3. Hung: alive but silent; the guardian kills it once its grace period has run out.
say "hanging Kiv (pid $current) with SIGUSR1: it stays alive and stops writing heartbeats"
kill -USR1 "$current"
hung_at=$(elapsed_seconds)
say "  the guardian leaves a Kiv alone for 60 s after it first saw it, then wants a heartbeat under 60 s old"
last_report=0
while is_live "$current"; do
  age=$(heartbeat_age)
  elapsed=$(elapsed_seconds)
  if [ $((elapsed - last_report)) -ge 10 ]; then
    say "Kiv (pid $current) still alive, last heartbeat ${age:-?} s old"
    last_report=$elapsed
  fi
  [ "$elapsed" -gt 400 ] && fail "the guardian never killed the hung Kiv"
  sleep 0.2
done
say "guardian force-killed the hung Kiv (pid $current) $(($(elapsed_seconds) - hung_at)) s after it hung; last heartbeat ${age:-?} s old"
adopt_new_kiv "guardian launched a replacement: pid" "the guardian did not replace the hung Kiv"

# 4. Supervision off: the guardian ends at its next tick.
say "switching supervision off: Kiv --uninstall"
status=0
HOME="$home" "$kiv" --uninstall </dev/null >/dev/null 2>&1 || status=$?
say "Kiv --uninstall exited with status $status; recovery-enabled $([ -e "$runtime/recovery-enabled" ] && echo "still there" || echo removed)"
await guardian_gone 15 || fail "the guardian kept running with supervision off"
say "guardian (pid $guardian) ended"
say "stopping the sample Kiv (pid $current) with SIGTERM"
kill -TERM "$current"
await kiv_gone 10 || fail "Kiv did not stop"
say "Kiv ended; removing $prefix"
cleanup
say "done: no process or file left behind"
