#!/usr/bin/env bash
# Live demonstration: the guardian keeping the sample Kiv running, watched from outside.
#
# Installs only what the programs need (scripts/install-dependencies.sh --programs), builds only the
# three programs it runs (the demo preset: release, no tests, no benchmarks) with a progress line,
# installs their bundles into a scratch prefix, gives everything a scratch HOME, opens the sample Kiv plainly (it switches supervision on and starts its guardian), then
# kills Kiv, hangs it, and finally opens Remove Kiv to switch supervision off, narrating what the
# guardian does as it happens. Last, a scratch copy of Remove Kiv with an unusable embedded Kiv shows
# the launcher's failure path without a display. Most of the run is the guardian's 60-second grace
# for the hung Kiv.
#
#   scripts/demo.sh                                       as above
#   scripts/demo.sh --build DIR [--guardian FILE --time-scale FACTOR]
#       installs the bundles from the build folder DIR instead (no dependencies installed, nothing
#       built), and puts FILE in place of their guardian: a build of it whose supervision timings are
#       multiplied by FACTOR, by which the narration then scales its own waits (the package test runs
#       it so, with the reliability tier's scaled guardian)
#
# Times of processes come from outside: /proc/<pid>/stat gives each one's start on the boot clock,
# /proc/uptime the present, so a relaunch can be placed among the guardian's ticks, which run from the
# guardian's own start.
#
# Runs in any session: the programs put their names (lock files, the activation socket) in
# $XDG_RUNTIME_DIR and /run/user/<uid> when those exist, and always in /dev/shm/io.kiv-<uid>, which
# they make when missing; the check at the end covers all three.
#
# Leaves nothing behind: on every exit, Ctrl-C included, every process whose executable lies under the
# scratch prefix is ended (SIGTERM, and up to 5 s, before SIGKILL, so that the guardian and Kiv remove
# their names) and the scratch directories are removed; the run checks that no new io.kiv.* name stays
# in any of those directories. Any command that fails ends the run with one line that names it.
set -eEuo pipefail
# Subshells inherit the trap (-E); only the script's own shell reports, once, naming the command that
# failed there.
trap 'status=$?; [ "$BASHPID" != "$$" ] || echo "demo.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $status)" >&2' ERR
cd "$(dirname "$0")/.."
# shellcheck source=lib/kiv.sh
source scripts/lib/kiv.sh

usage() {
  echo "usage: scripts/demo.sh [--build DIR [--guardian FILE --time-scale FACTOR]]" >&2
  exit 64
}
build_directory="" guardian_build="" time_scale=1
while [ $# -gt 0 ]; do
  case $1 in
  --build) [ $# -ge 2 ] || usage; build_directory=$2; shift 2 ;;
  --guardian) [ $# -ge 2 ] || usage; guardian_build=$2; shift 2 ;;
  --time-scale) [ $# -ge 2 ] || usage; time_scale=$2; shift 2 ;;
  *) usage ;;
  esac
done
# A guardian comes only with a build folder and a factor with it; the factor is a positive decimal.
if [ -n "$guardian_build" ] || [ "$time_scale" != 1 ]; then
  if [ -z "$build_directory" ] || [ -z "$guardian_build" ]; then usage; fi
  [[ $time_scale =~ ^[0-9]*\.?[0-9]+$ && $time_scale =~ [1-9] ]] || usage
fi
[ -z "$build_directory" ] || [ -d "$build_directory" ] || { echo "demo.sh: no build folder $build_directory" >&2; exit 1; }
[ -z "$guardian_build" ] || [ -x "$guardian_build" ] || { echo "demo.sh: $guardian_build is not executable" >&2; exit 1; }

# $1 seconds at the guardian's time scale, as the shortest decimal.
scaled() { awk -v s="$1" -v f="$time_scale" 'BEGIN { printf "%g", s * f }'; }
kiv_tick_interval=$(scaled "$kiv_tick_interval")
kiv_launch_cooldown=$(scaled "$kiv_launch_cooldown")
kiv_grace_period=$(scaled "$kiv_grace_period")
kiv_heartbeat_limit=$(scaled "$kiv_heartbeat_limit")
tick=$kiv_tick_interval # for the narration

# --- Watching from outside ---------------------------------------------------------------------------
cleanup() {
  trap - INT TERM EXIT
  if [ -n "${prefix:-}" ]; then
    end_processes_under "$prefix"
    wait 2>/dev/null || true
    rm -rf "$prefix"
  fi
  rm -f "${build_log:-}"
  # The normal end checks for itself, once cleanup has run.
  [ "${1:-}" = --no-check ] && return
  local left
  left=$(left_in_name_directories)
  [ -z "$left" ] || echo "left behind: $left" >&2
}

# Where the programs put their names: the session's runtime directory (what the environment says, or
# /run/user/<uid>) when there is one, and the per-user directory in /dev/shm, which is always used.
user=$(id -u)
name_directories=("/dev/shm/io.kiv-$user" "/run/user/$user")
[ -z "${XDG_RUNTIME_DIR:-}" ] || name_directories+=("$XDG_RUNTIME_DIR")
# Every io.kiv.* name in those directories, one path a line; a missing directory holds none.
kiv_names() {
  local directory
  for directory in "${name_directories[@]}"; do
    [ -d "$directory" ] || continue
    find "$directory" -maxdepth 1 -name 'io.kiv.*' -printf '%h/%f\n' 2>/dev/null || true
  done | sort -u
}
names_before=$(kiv_names)
# Names of ours that appeared since the start, space-separated. By then every process of the
# demonstration has ended, so a name whose lock a live process holds (/proc/locks names its file as
# major:minor:inode) is another instance's, of this user's elsewhere; an activation socket goes with
# its lock's name.
left_in_name_directories() {
  local held name lock
  held=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9a-f]+:[0-9a-f]+:[0-9]+$/) print $i }' /proc/locks)
  comm -13 <(echo "$names_before") <(kiv_names) | while IFS= read -r name; do
    lock=${name%.activation}
    if [ -f "$lock" ] && grep -qxF "$(stat -c '%Hd %Ld %i' "$lock" | awk '{ printf "%02x:%02x:%s", $1, $2, $3 }')" <<<"$held"; then
      continue
    fi
    printf '%s ' "$name"
  done | sed 's/ *$//'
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

arguments_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | cut -d' ' -f2- | sed 's/ *$//'; }
parent_of() { awk '/^PPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
heartbeat_field() { sed -n "s/.*\"$1\":\\([-0-9.e+]*\\).*/\\1/p" "$runtime/heartbeat.json" 2>/dev/null; }
heartbeat_age() {
  local time
  time=$(heartbeat_field time)
  [ -n "$time" ] && awk -v t="$time" -v now="${EPOCHREALTIME}" 'BEGIN { printf "%.0f", now - t }'
  return 0
}

# Seconds since boot, now and at a process's start (field 22 of /proc/<pid>/stat, in clock ticks).
boot_seconds() { cut -d' ' -f1 /proc/uptime; }
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086 # split into fields; field 22 of the whole line is field 20 here
  set -- $stat
  awk -v t="${20}" -v hz="$clock_ticks" 'BEGIN { printf "%.2f", t / hz }'
}
# The guardian ticks at its start and every tick interval after it. Prints how many ticks fell after $1
# and up to $2 (boot-clock seconds), so "1" means the first tick after $1.
ticks_between() {
  awk -v g="$guardian_start" -v from="$1" -v to="$2" -v tick="$kiv_tick_interval" 'BEGIN {
    n = 0
    for (t = g; t <= to + 0.05; t += tick) if (t > from + 0.05) n++
    print n
  }'
}
ordinal() { case $1 in 1) echo first ;; 2) echo second ;; 3) echo third ;; *) echo "${1}th" ;; esac; }
# Waits until the boot clock stands $1 seconds past one of the guardian's ticks.
sleep_until_past_tick() {
  sleep "$(awk -v g="$guardian_start" -v now="$(boot_seconds)" -v past="$1" -v tick="$kiv_tick_interval" 'BEGIN {
    wait = past - (now - g) % tick
    if (wait < 0.2) wait += tick
    printf "%.2f", wait
  }')"
}
# How long after a kill at $1 (boot-clock seconds) the process $2 started, and at which of the
# guardian's ticks.
started_after() {
  local start
  start=$(started_at "$2")
  awk -v from="$1" -v start="$start" 'BEGIN { printf "%.1f s", start - from }'
  echo " after the kill, at the guardian's $(ordinal "$(ticks_between "$1" "$start")") tick after it"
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
new_kiv() { pids_of "$kiv_exe" | grep -vxF -e "${known_kivs:-0}" | head -n 1; }
guardian_pid() { pids_of "$guardian_exe" | head -n 1; }
flag_on() { [ "$(cat "$runtime/recovery-enabled" 2>/dev/null)" = yes ] && echo yes; return 0; }
heartbeat_from_kiv() { [ "$(heartbeat_field pid)" = "$current" ] && echo "$current"; return 0; }
kiv_gone() { is_live "$current" || echo gone; }
removed_or_not() { [ -e "$runtime/$1" ] && echo "still there" || echo removed; }
guardian_gone() { is_live "$guardian" || echo gone; }

# --- Build, install, scratch HOME -----------------------------------------------------------------------
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT
if [ -z "$build_directory" ]; then
  scripts/install-dependencies.sh --programs

  # The build's output goes to a log, shown only when it fails; what the terminal gets is one line that
  # ninja's "[done/total]" counts keep up to date (on a terminal rewritten in place, otherwise a line
  # at each quarter).
  build_log=$(mktemp "${TMPDIR:-/tmp}/kiv-demo-build.XXXXXX")
  build_started=${EPOCHREALTIME/./}
  progress() {
    local line finished total shown=0
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$build_log"
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      finished=${BASH_REMATCH[1]}
      total=${BASH_REMATCH[2]}
      if [ -t 1 ]; then
        printf '\rBuilding Kiv, Kiv Guardian and Remove Kiv (release): %d of %d steps' "$finished" "$total"
      elif [ $((finished * 4 / total)) -gt "$shown" ]; then
        shown=$((finished * 4 / total))
        printf 'Building Kiv, Kiv Guardian and Remove Kiv (release): %d of %d steps\n' "$finished" "$total"
      fi
    done
    [ -t 1 ] && printf '\n'
    return 0
  }
  build_failed() {
    echo "the build failed; its output:" >&2
    cat "$build_log" >&2
    exit 1
  }
  echo "Configuring the programs (release, no tests, no benchmarks)..."
  cmake --preset demo >>"$build_log" 2>&1 || build_failed
  cmake --build --preset demo 2>&1 | progress || build_failed
  echo "Built in $(awk -v from="$build_started" -v now="${EPOCHREALTIME/./}" 'BEGIN { printf "%.1f", (now - from) / 1e6 }') s"
  build_directory=build/demo
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kiv-demo.XXXXXX")
prefix=$(cd "$prefix" && pwd -P)
home="$prefix/home"
runtime=$(kiv_runtime_directory "$home")
kiv_bundle_paths "$prefix"
clock_ticks=$(getconf CLK_TCK)
cmake --install "$build_directory" --component bundles --prefix "$prefix" >/dev/null
if [ -n "$guardian_build" ]; then
  cp "$guardian_build" "$guardian_exe"
fi
mkdir -p "$home"
# A plain Kiv registers its guardian to start at login below $XDG_CONFIG_HOME when that is set: keep it
# in the scratch HOME, away from the real desktop's autostart folder.
unset XDG_CONFIG_HOME

start_us=${EPOCHREALTIME/./}
say "bundles installed in $prefix; HOME=$home"

# 1. A plain start: supervision on, guardian started from Kiv's own bundle.
HOME="$home" "$kiv_exe" </dev/null >/dev/null 2>&1 &
current=$!
known_kivs=$current
say "opened Kiv plainly (pid $current)"
await flag_on 10 || fail "Kiv did not switch supervision on"
say "Kiv switched supervision on: recovery-enabled holds \"yes\""
await guardian_pid 10 || fail "no guardian started"
guardian=$found
guardian_start=$(started_at "$guardian")
say "guardian started (pid $guardian, parent $(parent_of "$guardian"), not Kiv: it runs detached)"
say "  every $tick s it reads the flag and the heartbeat and looks Kiv up among the running processes"
await heartbeat_from_kiv 10 || fail "Kiv wrote no heartbeat"
say "Kiv heartbeats about every 2 s: $(cat "$runtime/heartbeat.json")"
sleep "$(scaled 5)"

# 2. Killed from outside: the guardian launches a new one in the background. The kill lands halfway
# between two ticks, so the tick that follows cannot still see the dying process.
sleep_until_past_tick 1.5
say "killing Kiv (pid $current) from outside with SIGKILL, halfway between two of the guardian's ticks"
killed_at=$(boot_seconds)
kill -KILL "$current"
wait "$current" 2>/dev/null || true
adopt_new_kiv "guardian relaunched Kiv: new pid" "the guardian did not relaunch Kiv"
after=$(started_after "$killed_at" "$current")
say "  it had started $after"
if [[ $after == *" first tick "* ]]; then
  say "  nothing tells the guardian of a kill: its next tick finds no Kiv and, since it first saw that Kiv"
  say "  more than $kiv_launch_cooldown s ago (its launch cooldown), launches a new one at once"
else
  say "  a launch needs a tick that finds no Kiv more than $kiv_launch_cooldown s after the guardian first saw the old one"
fi
sleep "$(scaled 3)"

# 3. Hung: alive but silent; the guardian kills it once its grace period has run out.
say "hanging Kiv (pid $current) with SIGUSR1: it stays alive and stops writing heartbeats"
kill -USR1 "$current"
hung_at=$(elapsed_seconds)
say "  the guardian leaves a Kiv alone for $kiv_grace_period s after it first saw it, then wants a heartbeat" \
  "under $kiv_heartbeat_limit s old"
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
# The guardian kills at a tick: the last one before the death was seen.
killed_at=$(awk -v g="$guardian_start" -v now="$(boot_seconds)" -v tick="$kiv_tick_interval" \
  'BEGIN { printf "%.2f", g + tick * int((now - g) / tick) }')
say "guardian force-killed the hung Kiv (pid $current) $(($(elapsed_seconds) - hung_at)) s after it hung; last heartbeat ${age:-?} s old"
adopt_new_kiv "guardian launched a replacement: pid" "the guardian did not replace the hung Kiv"
say "  it had started $(started_after "$killed_at" "$current")"
say "  the guardian's own kill starts a new $kiv_launch_cooldown s launch cooldown: the tick $tick s after it finds no Kiv but"
say "  waits, the tick $(awk -v t="$tick" 'BEGIN { printf "%g", 2 * t }') s after it launches; so a force-killed Kiv comes back two ticks later"

# 4. Supervision off, the way a user does it: opening Remove Kiv, which runs the copy of Kiv embedded
# in its own bundle with --uninstall and waits for it.
say "opening Remove Kiv: it runs its embedded Kiv with --uninstall and waits for it to exit"
status=0
HOME="$home" "$remover_exe" </dev/null >/dev/null 2>&1 || status=$?
say "Remove Kiv exited with status $status; recovery-enabled $(removed_or_not recovery-enabled)," \
  "heartbeat.json $(removed_or_not heartbeat.json)"
await guardian_gone 15 || fail "the guardian kept running with supervision off"
say "guardian (pid $guardian) ended: its next tick found the flag off"
is_live "$current" || fail "Kiv (pid $current) ended with the removal"
say "Kiv (pid $current) still runs: the removal switched supervision off, it did not quit Kiv"
say "stopping Kiv (pid $current) with SIGTERM; with no guardian left, nothing brings it back"
kill -TERM "$current"
await kiv_gone 10 || fail "Kiv did not stop"
say "Kiv ended"

# 5. The launcher's failure path: a scratch copy of Remove Kiv whose embedded Kiv can't be executed,
# opened without a display, writes its alert's two lines to standard error.
broken="$prefix/broken/Remove Kiv.app"
mkdir -p "$prefix/broken"
cp -a "$prefix/Remove Kiv.app" "$broken"
chmod a-x "$broken/Contents/Resources/Kiv.app/Contents/MacOS/Kiv"
say "a scratch copy of Remove Kiv with its embedded Kiv made non-executable, opened with no display:"
status=0
alert=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$broken/Contents/MacOS/Remove Kiv" \
  2>&1 >/dev/null </dev/null) || status=$?
while IFS= read -r line; do
  say "  | $line"
done <<<"$alert"
say "Remove Kiv exited with status $status; with a display those two lines are a dialog with one OK button"
[ -n "$(processes_under "$prefix")" ] && fail "a process from $prefix is still running"
say "removing $prefix"
cleanup --no-check
left=$(left_in_name_directories)
[ -z "$left" ] || fail "left behind: $left"
say "done: no process or file left behind"
