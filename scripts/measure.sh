#!/usr/bin/env bash
# Measures the installed guardian supervising the sample Kiv, from outside, and prints one table.
#
#   scripts/measure.sh [--compare] [--plot FILE.png] [--seconds N] [--output FILE.md]
#
# For each process count (the machine's own, then 1,000 and 4,000 extra sleeping processes that this
# script starts and ends) it runs the guardian with the sample Kiv for N seconds (default 120) after a
# 10-second settling time and reports its RSS and PSS (/proc/<pid>/smaps_rollup, at the end, and how
# much the RSS moved between the first and the last sample), its CPU milliseconds per minute (the
# run times of all its threads, /proc/<pid>/task/*/schedstat) and the ticks counted (the guardian's
# opens of the recovery flag, seen by inotifywait). A "bare scan" row per count gives what 20 scans a
# minute (opendir /proc and readlink of every /proc/<pid>/exe, the benchmark's bareScan) cost on the
# same machine at that moment. A "tick floor" row per count gives what bench/kiv_tick_floor costs, run
# beside the guardian in the same window on the same Kiv: the system calls of a warm tick and nothing
# else; each row's "x floor" is its CPU a tick over the floor's (each one's CPU in the window over the
# ticks it made in it: a window holds one tick more or less of either, a tenth of a 30 s window's
# CPU), with the two on one CPU for the window. At the machine's own count it then kills Kiv from outside 10 times, 10 s
# apart (so no cooldown applies), and reports the median and the maximum time until a new Kiv runs
# (polled every 20 ms).
#
# --compare adds monit and supervisord, measured the same way in the same run: each supervises the same
# sample Kiv (started with --background) from configuration files written into the scratch directory,
# monit with a 3-second cycle, a process check by matching and a timestamp check of the heartbeat;
# supervisord as Kiv's parent (it has no polling cycle: it learns of a death through SIGCHLD). Both are
# started and stopped here as plain foreground processes, never as system services.
#
# --plot FILE.png draws the CPU milliseconds per minute against the extra process count with gnuplot,
# one line per system and one for the bare scan.
#
# Two tables for a crowded machine follow, each in the same N-second windows after the settling time:
#  - other copies of Kiv: 0, 10, 50, 200 and 300 copies of Kiv of the same user at other bundle
#    locations (hard links of Kiv's Info.plist and executable), each running with --background and a
#    HOME of its own, all started before Kiv is opened; per count the guardian's and the tick floor's
#    CPU a minute in the same window, the ticks of each, the ratio of their CPU a tick, the
#    guardian's open descriptors and RSS;
#  - a crash loop: at +0 and +4,000 extra sleeping processes, the guardian with a healthy Kiv (and the
#    floor beside it), then with Kiv's executable replaced by one that exits at once, so that every
#    launch fails; its CPU a tick over the healthy guardian's, launches included, and the number of
#    launches in the window.
#
# Then the guardian reads a 4 MiB Info.plist, XML and binary, Kiv's own and another copy's, and it
# reports the guardian's RSS before, one and two ticks after, and its peak (see "A large Info.plist").
#
# Then it runs the benchmarks (build/release/bench/kiv_benchmarks) and writes both tables, with the
# date, the commit measured (with "-dirty" when tracked files differed from it), the core count, the
# kernel and the command line, into docs/measurements.md (--output FILE.md names another file).
#
# Installs what it needs (the build dependencies; monit, supervisor, gnuplot-nox, inotify-tools through
# scripts/install-measure-tools.sh, which leaves no daemon running or enabled), builds the release
# configuration, installs it into a scratch prefix with a scratch HOME, and leaves nothing behind: on
# every exit, Ctrl-C included, every process it started is killed and the scratch directory is removed.
# On a terminal a progress line is redrawn in place; otherwise each step prints one line as it ends.
# The output of the package manager, CMake and the programs goes to build/measure.log.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/kiv.sh
source scripts/lib/kiv.sh

seconds=120
compare=false
plot=""
output=docs/measurements.md
command_line="scripts/measure.sh${*:+ $*}"
while [ $# -gt 0 ]; do
  case $1 in
    --compare) compare=true ;;
    --plot) plot=${2:?--plot needs a file name}; shift ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    --output) output=${2:?--output needs a file name}; shift ;;
    *) echo "usage: $0 [--compare] [--plot FILE.png] [--seconds N] [--output FILE.md]" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 10 ]; then
  echo "--seconds: at least 10" >&2
  exit 2
fi
[ -z "$plot" ] || plot=$(realpath -m "$plot")
output=$(realpath -m "$output")

settle=10
extra_counts=(0 1000 4000)
kills=10
kill_spacing=10

# --- Output ------------------------------------------------------------------------------------------
# A terminal gets a progress line, redrawn in place; anything else (a file, a pipe) gets only the line
# that each step prints when it ends. The package manager's, CMake's and the programs' own output go to
# the log.
mkdir -p build
log=$(pwd)/build/measure.log
: >"$log"
on_terminal=false
[ -t 2 ] && on_terminal=true
run_started=$SECONDS
clear_progress() { if $on_terminal; then printf '\r\033[K' >&2; fi; }
step_done() { # $1: the step that ended
  clear_progress
  printf '%-52s done, %d min %02d s in\n' "$1" $(((SECONDS - run_started) / 60)) $(((SECONDS - run_started) % 60)) >&2
}
# Runs a command with its output in the log; on failure prints its last lines and where the rest is.
logged() { # $1: what it does, then the command
  local what=$1 first status=0
  shift
  printf '\n===== %s: %s\n' "$what" "$*" >>"$log"
  first=$(($(wc -l <"$log") + 1))
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    clear_progress
    echo "$what failed (status $status); its last lines, all of it in $log from line $first:" >&2
    tail -n +"$first" "$log" | tail -n 20 >&2
    exit 1
  fi
  step_done "$what"
}

# --- Set-up --------------------------------------------------------------------------------------------
# The commit that is built and measured, taken before the build; "-dirty" when tracked files other
# than the measurements themselves differ from it, so a table is never credited to a commit that did
# not produce it.
measured_commit=$(git rev-parse --short HEAD 2>/dev/null) || measured_commit="no git commit"
if [ "$measured_commit" != "no git commit" ] && ! git diff --quiet HEAD -- . ':(exclude)docs/measurements.md' 2>/dev/null; then
  measured_commit="$measured_commit-dirty"
fi
logged "installing the build dependencies" scripts/install-dependencies.sh
logged "installing monit, supervisor, gnuplot, inotify-tools" scripts/install-measure-tools.sh
logged "configuring the release build" cmake --preset release
logged "building the release configuration" cmake --build --preset release -j6

scratch=$(mktemp -d /tmp/kiv-measure.XXXXXX)
prefix=$scratch/prefix
home=$scratch/home
runtime=$(kiv_runtime_directory "$home")
mkdir -p "$home"
logged "installing the bundles into a scratch prefix" cmake --install build/release --prefix "$prefix"
kiv_bundle_paths "$prefix"
benchmarks=build/release/bench/kiv_benchmarks
floor_exe=$(pwd)/build/release/bench/kiv_tick_floor
# The floor reads a flag of its own (a copy, at the same depth) so that the tick watcher tells its
# opens from the guardian's; the heartbeat it reads is Kiv's own.
floor_runtime=$(kiv_runtime_directory "$scratch/floor")
export HOME=$home

extra_group=""
copies_group=""
kiv_saved=""
watcher=""
supervisor_pid=""
floor_pid=""

stop_supervisor() {
  if [ -n "$supervisor_pid" ]; then
    kill -TERM "$supervisor_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$supervisor_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$supervisor_pid" 2>/dev/null || true
    wait "$supervisor_pid" 2>/dev/null || true
    supervisor_pid=""
  fi
}

stop_kiv_and_guardian() {
  kill_processes_under "$prefix"
  rm -rf "$home/Library"
}

stop_extra() {
  if [ -n "$extra_group" ]; then
    kill -KILL -- "-$extra_group" 2>/dev/null || true
    wait "$extra_group" 2>/dev/null || true
    extra_group=""
  fi
}

stop_floor() {
  if [ -n "$floor_pid" ]; then
    kill -KILL "$floor_pid" 2>/dev/null || true
    wait "$floor_pid" 2>/dev/null || true
    floor_pid=""
  fi
}

stop_watcher() {
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    watcher=""
  fi
}

cleanup() {
  trap - INT TERM EXIT
  clear_progress
  stop_watcher
  stop_floor
  stop_supervisor
  stop_kiv_and_guardian
  stop_copies
  stop_extra
  restore_kiv
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- Progress -----------------------------------------------------------------------------------------
systems=(guardian)
$compare && systems+=(monit supervisord)
per_config=$((settle + seconds + 8))
total_left=$(((per_config * ${#extra_counts[@]} + kills * kill_spacing + 15) * ${#systems[@]} + 60 + per_config * 9))
progress_start=$SECONDS
progress() { # $1: what is measured now, $2: seconds left in this step
  $on_terminal || return 0
  local left=$((total_left - (SECONDS - progress_start)))
  [ "$left" -lt 0 ] && left=0
  printf '\r\033[K%s: %ds left in this step, about %d min %02d s in all' "$1" "$2" $((left / 60)) $((left % 60)) >&2
}
wait_with_progress() { # $1: seconds, $2: label
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    progress "$2" $((end - SECONDS))
    sleep 1
  done
}

# --- Extra processes ----------------------------------------------------------------------------------
process_count() { local entries=(/proc/[0-9]*); echo ${#entries[@]}; }

# Replaces the extra sleeping processes with $1 new ones, all in one process group of their own.
start_extra() {
  stop_extra
  [ "$1" -eq 0 ] && return 0
  # shellcheck disable=SC2016 # $1 is the inner shell's
  setsid bash -c 'for ((i = 0; i < $1; i++)); do sleep infinity & done; wait' sh "$1" \
    </dev/null >/dev/null 2>&1 &
  extra_group=$!
  # Counted in their own session, not against the machine's total, which other work moves meanwhile.
  for _ in $(seq 1 1500); do
    [ "$(pgrep -c -s "$extra_group" sleep || true)" -ge "$1" ] && return 0
    progress "starting $1 sleeping processes" 0
    sleep 0.2
  done
  clear_progress
  printf 'could not start %s extra processes in time (see ulimit -u and kernel.pid_max)\n' "$1" >&2
  stop_extra
  return 1
}

# --- Starting each system -----------------------------------------------------------------------------
live_kiv() { # the pid of the live Kiv from the prefix, if any
  local pid
  for pid in $(pgrep -x Kiv 2>/dev/null); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$kiv_exe" ] && { echo "$pid"; return 0; }
  done
  return 0
}

guardian_pid() {
  local pid
  for pid in $(pgrep -f "Kiv Guardian" 2>/dev/null); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$guardian_exe" ] && { echo "$pid"; return 0; }
  done
  return 0
}

# Starts system $1; sets `measured` to the pid whose cost is reported.
start_system() {
  measured=""
  case $1 in
    guardian)
      # From a subshell, so that Kiv is not a job of this shell, which would report its SIGKILL.
      ("$kiv_exe" </dev/null >>"$log" 2>&1 &)
      for _ in $(seq 1 100); do
        measured=$(guardian_pid)
        [ -n "$measured" ] && break
        sleep 0.1
      done
      ;;
    monit)
      mkdir -p "$scratch/monit"
      # monit runs its programs with an environment of its own and without a shell, hence two scripts.
      printf '#!/bin/sh\nHOME=%q setsid %q --background </dev/null >/dev/null 2>&1 &\n' \
        "$home" "$kiv_exe" >"$scratch/monit/start-kiv"
      printf '#!/bin/sh\nexec pkill -KILL -f %q\n' "^$kiv_exe" >"$scratch/monit/kill-kiv"
      chmod 700 "$scratch/monit/start-kiv" "$scratch/monit/kill-kiv"
      cat >"$scratch/monit/monitrc" <<EOF
set daemon ${kiv_tick_interval%.*}
set logfile $scratch/monit/monit.log
set pidfile $scratch/monit/monit.pid
set idfile $scratch/monit/monit.id
set statefile $scratch/monit/monit.state
check process kiv matching "^$kiv_exe --background"
  start program = "$scratch/monit/start-kiv"
  stop program = "$scratch/monit/kill-kiv"
check file heartbeat with path "$runtime/heartbeat.json"
  if timestamp > ${kiv_heartbeat_limit%.*} seconds then exec "$scratch/monit/kill-kiv"
EOF
      chmod 600 "$scratch/monit/monitrc"
      monit -I -c "$scratch/monit/monitrc" </dev/null >/dev/null 2>&1 &
      supervisor_pid=$!
      measured=$supervisor_pid
      ;;
    supervisord)
      mkdir -p "$scratch/supervisord"
      cat >"$scratch/supervisord/supervisord.conf" <<EOF
[supervisord]
nodaemon=true
logfile=$scratch/supervisord/supervisord.log
pidfile=$scratch/supervisord/supervisord.pid
childlogdir=$scratch/supervisord
[program:kiv]
command=$kiv_exe --background
directory=/
environment=HOME="$home"
autostart=true
autorestart=true
startsecs=1
startretries=1000
stdout_logfile=/dev/null
stderr_logfile=/dev/null
EOF
      supervisord -n -c "$scratch/supervisord/supervisord.conf" </dev/null >/dev/null 2>&1 &
      supervisor_pid=$!
      measured=$supervisor_pid
      ;;
  esac
  [ -n "$measured" ] || { echo "$1 did not start" >&2; exit 1; }
}

stop_system() {
  stop_watcher
  stop_floor
  stop_supervisor
  stop_kiv_and_guardian
}

# --- Reading a process from outside -------------------------------------------------------------------
cpu_ns() { # the run time of every live thread of $1, in nanoseconds
  local file total=0 first
  for file in /proc/"$1"/task/*/schedstat; do
    read -r first _ <"$file" 2>/dev/null || continue
    total=$((total + first))
  done
  echo $total
}
rollup_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }

# Records every open in the runtime directory and in the floor's into $scratch/events; the guardian's
# ticks are its opens of the recovery flag (Kiv itself writes it only through a temporary name), the
# floor's its opens of its own copy.
start_tick_watcher() {
  : >"$scratch/events"
  inotifywait -m -q -e open --format '%w%f' -o "$scratch/events" "$runtime/" "$floor_runtime/" \
    </dev/null >/dev/null 2>>"$log" &
  watcher=$!
}

# Puts the guardian and the floor on one CPU for the window: the one the guardian last ran on. This
# machine's CPUs differ in speed (seen: one CPU about 12% faster than the others for both programs), so
# the ratio of two programs that the scheduler left on two CPUs measured the CPUs as much as the
# programs: four such pairs side by side gave 1.14 to 1.34, the same four pairs on shared CPUs 1.14
# to 1.18. What either one launches from then on inherits the CPU.
pin_with_floor() {
  local cpu
  cpu=$(sed 's/.*) //' "/proc/$measured/stat" | awk '{ print $37 }')
  taskset -pc "$cpu" "$measured" >/dev/null 2>>"$log" || true
  taskset -pc "$cpu" "$floor_pid" >/dev/null 2>>"$log" || true
}

# The opens of flag $1 recorded so far: the ticks of the guardian or of the floor that reads it.
opens_of() { grep -cxF "$1" "$scratch/events" || true; }

# Starts the tick floor beside the guardian, on the live Kiv.
start_floor() {
  local kiv=""
  for _ in $(seq 1 100); do
    kiv=$(live_kiv)
    [ -n "$kiv" ] && [ -f "$runtime/recovery-enabled" ] && break
    sleep 0.1
  done
  [ -n "$kiv" ] || { echo "no live Kiv for the tick floor" >&2; exit 1; }
  # The guardian's lock file, whose name the floor's claim calls look up as the guardian's do.
  local lock="" guardian=""
  for _ in $(seq 1 100); do
    guardian=$(guardian_pid)
    [ -n "$guardian" ] && lock=$(claim_lock_name "$guardian")
    [ -n "$lock" ] && break
    sleep 0.1
  done
  [ -n "$lock" ] || { echo "no lock file of the guardian for the tick floor" >&2; exit 1; }
  mkdir -p "$floor_runtime"
  cp "$runtime/recovery-enabled" "$floor_runtime/recovery-enabled"
  # Half a tick after the guardian's. Both read Kiv's one heartbeat file, which Kiv rewrites about every
  # 2 s, and the first read after a write also updates the file's access time (relatime), a journal
  # write that the second reader does not pay. With the floor half a tick away, each of them is the
  # first reader of about half of the writes; at any other phase the share, and with it the ratio,
  # depends on when each happened to start (seen: the floor paying 59% of them in one window).
  inotifywait -q -q -t 10 -e open "$runtime/recovery-enabled" </dev/null >/dev/null 2>>"$log" || true
  sleep "$(awk -v t="$kiv_tick_interval" 'BEGIN { print t / 2 }')"
  "$floor_exe" "$floor_runtime/recovery-enabled" "$runtime/heartbeat.json" "$kiv" \
    "$prefix/Kiv.app/Contents/Info.plist" "$lock" </dev/null >/dev/null 2>>"$log" &
  floor_pid=$!
}

claim_lock_name() { # the name of the sole-instance lock file that guardian $1 holds open, if any
  local fd target
  for fd in /proc/"$1"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case ${target##*/} in io.kiv.instance-*)
      echo "${target##*/}"
      return 0
      ;;
    esac
  done
  return 0
}

results=()
# Measures system $1 at extra count $2; appends a row to `results`.
measure_system() {
  local system=$1 extra=$2 label
  label="$system, +$extra processes"
  start_system "$system"
  [ "$system" = guardian ] && start_floor
  wait_with_progress "$settle" "$label: settling"
  [ -d "$runtime" ] || mkdir -p "$runtime"
  if [ "$system" = guardian ]; then
    start_tick_watcher
    sleep 0.5 # inotifywait sets its watch
  fi
  local cpu_start cpu_end rss_first rss_last pss ticks="-" t_start t_end
  local floor_start=0 floor_end=0 floor_rss_first=0 floor_rss_last floor_pss
  local ticks_start=0 floor_ticks_start=0
  [ -z "$floor_pid" ] || pin_with_floor
  if [ "$system" = guardian ]; then
    ticks_start=$(opens_of "$runtime/recovery-enabled")
    floor_ticks_start=$(opens_of "$floor_runtime/recovery-enabled")
  fi
  t_start=$EPOCHREALTIME
  cpu_start=$(cpu_ns "$measured")
  rss_first=$(rollup_kb "$measured" Rss)
  if [ -n "$floor_pid" ]; then
    floor_start=$(cpu_ns "$floor_pid")
    floor_rss_first=$(rollup_kb "$floor_pid" Rss)
  fi
  wait_with_progress "$seconds" "$label: measuring"
  cpu_end=$(cpu_ns "$measured")
  [ -z "$floor_pid" ] || floor_end=$(cpu_ns "$floor_pid")
  t_end=$EPOCHREALTIME
  local floor_ticks="-"
  if [ "$system" = guardian ]; then
    ticks=$(($(opens_of "$runtime/recovery-enabled") - ticks_start))
    floor_ticks=$(($(opens_of "$floor_runtime/recovery-enabled") - floor_ticks_start))
  fi
  rss_last=$(rollup_kb "$measured" Rss)
  pss=$(rollup_kb "$measured" Pss)
  local elapsed_us=$((${t_end/./} - ${t_start/./}))
  results+=("$system|$extra|$(process_count)|$rss_last|$pss|$((rss_last - rss_first))|$(per_minute $((cpu_end - cpu_start)) "$elapsed_us")|$ticks|$seconds")
  if [ -n "$floor_pid" ]; then
    # A floor that stopped (a call failed; its reason is in the log) has no figures to give.
    if kill -0 "$floor_pid" 2>/dev/null; then
      floor_rss_last=$(rollup_kb "$floor_pid" Rss)
      floor_pss=$(rollup_kb "$floor_pid" Pss)
      results+=("tick floor|$extra|$(process_count)|$floor_rss_last|$floor_pss|$((floor_rss_last - floor_rss_first))|$(per_minute $((floor_end - floor_start)) "$elapsed_us")|$floor_ticks|$seconds")
    else
      results+=("tick floor|$extra|$(process_count)|-|-|-|-|-|$seconds")
    fi
  fi
  stop_system
  step_done "$label"
}
per_minute() { # $1: CPU nanoseconds over $2 microseconds, as milliseconds a minute
  awk -v ns="$1" -v us="$2" 'BEGIN { printf "%.2f", ns / 1e6 * 60e6 / us }'
}

# The bare scan's CPU at 20 a minute, on the machine as it is now (the benchmark adds no processes at
# extra:0).
measure_bare_scan() {
  local extra=$1 per_scan_us
  progress "bare scan, +$extra processes" 0
  per_scan_us=$("$benchmarks" --benchmark_filter='^bareScan/extra:0$' --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null | awk -F, '/^"bareScan/ { print $4 }')
  results+=("bare scan|$extra|$(process_count)|-|-|-|$(awk -v us="$per_scan_us" 'BEGIN { printf "%.2f", us * 20 / 1000 }')|-|-")
  step_done "bare scan, +$extra processes"
}

# Kills Kiv from outside $kills times, $kill_spacing s apart; sets `latency` to "median|max" seconds.
measure_relaunch() {
  local system=$1 i old new t_kill t_new samples=() next
  start_system "$system"
  wait_with_progress "$settle" "$system: relaunch latency, settling"
  for ((i = 1; i <= kills; i++)); do
    old=$(live_kiv)
    if [ -z "$old" ]; then
      sleep 1
      old=$(live_kiv)
    fi
    [ -n "$old" ] || break
    next=$((SECONDS + kill_spacing))
    kill -KILL "$old" 2>/dev/null || true
    t_kill=$EPOCHREALTIME
    new=""
    while [ -z "$new" ] && [ $((SECONDS)) -lt $((next + 20)) ]; do
      new=$(live_kiv)
      [ "$new" = "$old" ] && new=""
      [ -z "$new" ] && sleep 0.02
    done
    t_new=$EPOCHREALTIME
    [ -n "$new" ] && samples+=($((${t_new/./} - ${t_kill/./})))
    while [ $SECONDS -lt $next ]; do
      progress "$system: relaunch latency, kill $i of $kills" $(((kills - i) * kill_spacing + next - SECONDS))
      sleep 0.2
    done
  done
  stop_system
  if [ ${#samples[@]} -eq 0 ]; then
    latency="-|-"
  else
    latency=$(printf '%s\n' "${samples[@]}" | sort -n |
      awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                printf "%.2f (%d)|%.2f", m / 1e6, NR, v[NR] / 1e6 }')
  fi
  latencies+=("$system|$latency")
  step_done "$system: relaunch latency"
}

# --- Other copies of Kiv ------------------------------------------------------------------------------
copy_counts=(0 10 50 200 300)
copies_group=""
copy_results=()

stop_copies() {
  if [ -n "$copies_group" ]; then
    kill -KILL -- "-$copies_group" 2>/dev/null || true
    wait "$copies_group" 2>/dev/null || true
    copies_group=""
  fi
  rm -rf "$scratch/copies"
}

# Starts $1 copies of Kiv, each from a bundle of its own below $scratch/copies with a HOME of its own,
# all in one process group.
start_copies() {
  stop_copies
  [ "$1" -eq 0 ] && return 0
  local i contents
  for ((i = 1; i <= $1; i++)); do
    contents=$scratch/copies/$i/Kiv.app/Contents
    mkdir -p "$contents/MacOS" "$scratch/copies/$i/home"
    ln "$prefix/Kiv.app/Contents/Info.plist" "$contents/Info.plist"
    ln "$kiv_exe" "$contents/MacOS/$(basename "$kiv_exe")"
  done
  # shellcheck disable=SC2016 # $1 and $2 are the inner shell's
  setsid bash -c 'for ((i = 1; i <= $1; i++)); do
      HOME=$2/copies/$i/home "$2/copies/$i/Kiv.app/Contents/MacOS/$3" --background &
    done; wait' sh "$1" "$scratch" "$(basename "$kiv_exe")" </dev/null >/dev/null 2>&1 &
  copies_group=$!
  for _ in $(seq 1 300); do
    [ "$(pgrep -c -s "$copies_group" -x "$(basename "$kiv_exe")" || true)" -ge "$1" ] && return 0
    progress "starting $1 copies of Kiv" 0
    sleep 0.2
  done
  clear_progress
  echo "could not start $1 copies of Kiv in time" >&2
  stop_copies
  return 1
}

descriptor_count() { local fds=(/proc/"$1"/fd/*); echo ${#fds[@]}; }

# The guardian's and the floor's CPU a minute and ticks over one window; sets `window_guardian`,
# `window_floor` (or "-" when the floor stopped), `window_guardian_ticks`, `window_floor_ticks` and
# `window_us`.
measure_window() { # $1: label
  local cpu_start cpu_end floor_start=0 floor_end=0 t_start t_end ticks_start floor_ticks_start
  start_tick_watcher
  sleep 0.5 # inotifywait sets its watch
  [ -z "$floor_pid" ] || pin_with_floor
  ticks_start=$(opens_of "$runtime/recovery-enabled")
  floor_ticks_start=$(opens_of "$floor_runtime/recovery-enabled")
  t_start=$EPOCHREALTIME
  cpu_start=$(cpu_ns "$measured")
  [ -z "$floor_pid" ] || floor_start=$(cpu_ns "$floor_pid")
  wait_with_progress "$seconds" "$1: measuring"
  cpu_end=$(cpu_ns "$measured")
  [ -z "$floor_pid" ] || floor_end=$(cpu_ns "$floor_pid")
  t_end=$EPOCHREALTIME
  window_guardian_ticks=$(($(opens_of "$runtime/recovery-enabled") - ticks_start))
  window_floor_ticks=$(($(opens_of "$floor_runtime/recovery-enabled") - floor_ticks_start))
  stop_watcher
  window_us=$((${t_end/./} - ${t_start/./}))
  window_guardian=$(per_minute $((cpu_end - cpu_start)) "$window_us")
  window_floor="-"
  if [ -n "$floor_pid" ] && kill -0 "$floor_pid" 2>/dev/null; then
    window_floor=$(per_minute $((floor_end - floor_start)) "$window_us")
  else
    window_floor_ticks="-"
  fi
}

ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }
# The ratio of two CPU figures a tick: $1 over $2 ticks against $3 over $4 ticks.
ratio_a_tick() {
  awk -v a="$1" -v at="$2" -v b="$3" -v bt="$4" 'BEGIN {
    if (a != "-" && b != "-" && at != "-" && bt != "-" && at > 0 && bt > 0 && b > 0) printf "%.2f", (a / at) / (b / bt)
    else print "-" }'
}

measure_other_copies() {
  local copies label
  for copies in "${copy_counts[@]}"; do
    label="guardian beside $copies other copies of Kiv"
    start_copies "$copies" || continue
    start_system guardian
    start_floor
    wait_with_progress "$settle" "$label: settling"
    measure_window "$label"
    copy_results+=("$copies|$(process_count)|$window_guardian|$window_floor|$window_guardian_ticks / $window_floor_ticks|$(ratio_a_tick "$window_guardian" "$window_guardian_ticks" "$window_floor" "$window_floor_ticks")|$(descriptor_count "$measured")|$(rollup_kb "$measured" Rss)")
    stop_system
    stop_copies
    step_done "$label"
  done
}

copies_table() {
  printf '| %6s | %9s | %12s | %10s | %7s | %7s | %11s | %6s |\n' \
    copies processes "guardian ms/min" "floor ms/min" "ticks" "x floor" descriptors "RSS kB"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------: ----------: ----------------: -----------: --------: --------: \
    ------------: -------:
  local row copies count guardian floor ticks ratio fds rss
  for row in "${copy_results[@]}"; do
    IFS='|' read -r copies count guardian floor ticks ratio fds rss <<<"$row"
    printf '| %6s | %9s | %15s | %12s | %7s | %7s | %11s | %6s |\n' \
      "$copies" "$count" "$guardian" "$floor" "$ticks" "$ratio" "$fds" "$rss"
  done
}

# --- A crash loop -------------------------------------------------------------------------------------
crash_extra_counts=(0 4000)
crash_results=()
kiv_saved=""

restore_kiv() {
  if [ -n "$kiv_saved" ]; then
    mv -f "$kiv_saved" "$kiv_exe"
    kiv_saved=""
  fi
}

# Replaces Kiv's executable (by a rename, as an update would) with one that exits at once and counts
# its starts in $scratch/crash-starts, then kills the live Kiv.
start_crash_loop() {
  local kiv
  kiv=$(live_kiv) # found by its executable's path, which names another file once it is replaced
  kiv_saved=$scratch/kiv-saved
  cp -p "$kiv_exe" "$kiv_saved"
  printf '#!/bin/sh\necho >>%q\nexit 1\n' "$scratch/crash-starts" >"$scratch/crash-kiv"
  chmod 755 "$scratch/crash-kiv"
  mv -f "$scratch/crash-kiv" "$kiv_exe"
  [ -z "$kiv" ] || kill -KILL "$kiv" 2>/dev/null || true
}

measure_crash_loops() {
  local extra label healthy healthy_floor healthy_ticks starts_before launches
  for extra in "${crash_extra_counts[@]}"; do
    label="crash loop, +$extra processes"
    start_extra "$extra" || continue
    start_system guardian
    start_floor
    wait_with_progress "$settle" "$label: healthy, settling"
    measure_window "$label: healthy"
    healthy=$window_guardian
    healthy_floor=$window_floor
    healthy_ticks=$window_guardian_ticks
    stop_floor # it follows the healthy Kiv's pid, which is about to end
    : >"$scratch/crash-starts"
    start_crash_loop
    wait_with_progress "$settle" "$label: settling"
    starts_before=$(wc -l <"$scratch/crash-starts")
    measure_window "$label"
    launches=$(($(wc -l <"$scratch/crash-starts") - starts_before))
    crash_results+=("$extra|$(process_count)|$healthy|$healthy_floor|$window_guardian|$healthy_ticks / $window_guardian_ticks|$(ratio_a_tick "$window_guardian" "$window_guardian_ticks" "$healthy" "$healthy_ticks")|$launches|$(descriptor_count "$measured")|$(rollup_kb "$measured" Rss)")
    stop_system
    restore_kiv
    stop_extra
    step_done "$label"
  done
}

crash_table() {
  printf '| %6s | %9s | %15s | %12s | %17s | %7s | %9s | %8s | %11s | %6s |\n' \
    extra processes "healthy ms/min" "floor ms/min" "crash loop ms/min" ticks "x healthy" launches descriptors \
    "RSS kB"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------: ----------: ----------------: -------------: \
    ------------------: --------: ----------: ---------: ------------: -------:
  local row extra count healthy floor crash ticks ratio launches fds rss
  for row in "${crash_results[@]}"; do
    IFS='|' read -r extra count healthy floor crash ticks ratio launches fds rss <<<"$row"
    printf '| %6s | %9s | %15s | %12s | %17s | %7s | %9s | %8s | %11s | %6s |\n' \
      "+$extra" "$count" "$healthy" "$floor" "$crash" "$ticks" "$ratio" "$launches" "$fds" "$rss"
  done
}

# --- The run ------------------------------------------------------------------------------------------
latencies=()
for system in "${systems[@]}"; do
  measure_relaunch "$system"
done
for extra in "${extra_counts[@]}"; do
  start_extra "$extra" || continue # the table shows the counts that could be measured
  [ "$extra" -eq 0 ] || step_done "starting $extra sleeping processes"
  measure_bare_scan "$extra"
  for system in "${systems[@]}"; do
    measure_system "$system" "$extra"
  done
done
stop_extra
measure_other_copies
measure_crash_loops
clear_progress

# --- The table ----------------------------------------------------------------------------------------
latency_of() {
  local entry
  for entry in "${latencies[@]}"; do
    [ "${entry%%|*}" = "$1" ] && { echo "${entry#*|}"; return 0; }
  done
  echo "-|-"
}
floor_of() { # the tick floor's "CPU a minute|ticks" at extra count $1, if measured
  local row name extra cpu ticks
  for row in "${results[@]}"; do
    IFS='|' read -r name extra _ _ _ _ cpu ticks _ <<<"$row"
    [ "$name" = "tick floor" ] && [ "$extra" = "$1" ] && { echo "$cpu|$ticks"; return 0; }
  done
  echo "-|-"
}
table() {
  printf '| %-11s | %5s | %9s | %6s | %6s | %9s | %10s | %8s | %5s | %-22s | %-14s |\n' \
    system extra processes "RSS kB" "PSS kB" "RSS moved" "CPU ms/min" "x floor" ticks \
    "relaunch median s (n)" "relaunch max s"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' :------------ ------: ----------: -------: -------: \
    ----------: -----------: ---------: ------: :----------------------- :---------------
  local row system extra count rss pss moved cpu ticks median worst ratio floor floor_ticks
  for row in "${results[@]}"; do
    IFS='|' read -r system extra count rss pss moved cpu ticks _ <<<"$row"
    median="-"
    worst="-"
    if [ "$extra" = 0 ] && [ "$system" != "bare scan" ] && [ "$system" != "tick floor" ]; then
      IFS='|' read -r median worst <<<"$(latency_of "$system")"
    fi
    ratio="-"
    IFS='|' read -r floor floor_ticks <<<"$(floor_of "$extra")"
    if [ "$system" = guardian ]; then
      ratio=$(ratio_a_tick "$cpu" "$ticks" "$floor" "$floor_ticks")
    elif [ "$system" != "tick floor" ]; then
      ratio=$(ratio_of "$cpu" "$floor") # no ticks of its own: its CPU a minute over the floor's
    fi
    printf '| %-11s | %5s | %9s | %6s | %6s | %9s | %10s | %8s | %5s | %-22s | %-14s |\n' \
      "$system" "+$extra" "$count" "$rss" "$pss" "$moved" "$cpu" "$ratio" "$ticks" "$median" "$worst"
  done
}
when=$(date -u '+%Y-%m-%d %H:%M UTC')
echo
echo "$when, commit $measured_commit, $(nproc) cores, ${seconds} s a configuration"
table
echo
copies_table
echo
crash_table

# --- A large Info.plist -------------------------------------------------------------------------------
# What the guardian's resident set does once it has read a 4 MiB Info.plist (build/release/bench/
# kiv_parse_memory writes one just under the limit, in either form): Kiv's own list rewritten in place,
# which the next tick reads when it confirms Kiv, and another copy's (a stand-in, a copy of sleep, in a
# bundle of its own with Kiv's identifier), which the scan after an outside kill of Kiv meets. RSS
# before, one tick interval after the list changed (the parse) and two ticks after, with VmHWM, the
# highest RSS of the guardian's run. The same program then reads both lists in a process of its own.
parse_memory=build/release/bench/kiv_parse_memory
large_rows=()
large_in_process=""
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
measure_large_info_plist() {
  local form whose info=$prefix/Kiv.app/Contents/Info.plist identifier before one two peak other stand_in
  identifier=$(awk '/<key>CFBundleIdentifier<\/key>/ { getline; gsub(/.*<string>|<\/string>.*/, ""); print; exit }' "$info")
  cp "$info" "$scratch/Info.plist.original"
  for form in xml binary; do
    "$parse_memory" --write "$form" "$identifier" "$scratch/large-$form.plist" 2>>"$log"
    for whose in own other; do
      start_system guardian
      wait_with_progress "$settle" "large Info.plist ($form, $whose): settling"
      before=$(rollup_kb "$measured" Rss)
      stand_in=""
      if [ "$whose" = own ]; then
        cat "$scratch/large-$form.plist" >"$info" # in place: the same inode, a new size
      else
        other=$scratch/other-$form/Kiv.app
        mkdir -p "$other/Contents/MacOS"
        cp "$scratch/large-$form.plist" "$other/Contents/Info.plist"
        cp "$(command -v sleep)" "$other/Contents/MacOS/Kiv"
        ("$other/Contents/MacOS/Kiv" 600 </dev/null >/dev/null 2>&1 &)
        sleep 0.2
        stand_in=$(pgrep -f "^$other/Contents/MacOS/Kiv" || true)
        kill -KILL "$(live_kiv)" 2>/dev/null || true # the next tick scans /proc and meets the copy
      fi
      sleep "$kiv_tick_interval"
      one=$(rollup_kb "$measured" Rss)
      sleep "$kiv_tick_interval"
      two=$(rollup_kb "$measured" Rss)
      peak=$(status_kb "$measured" VmHWM)
      [ -z "$stand_in" ] || kill -KILL "$stand_in" 2>/dev/null || true
      cat "$scratch/Info.plist.original" >"$info"
      stop_system
      large_rows+=("$form|$whose|$(stat -c %s "$scratch/large-$form.plist")|$before|$one|$two|$peak")
      step_done "large Info.plist ($form, $whose)"
    done
  done
  mkdir -p "$scratch/in-process/xml.app/Contents" "$scratch/in-process/binary.app/Contents"
  cp "$scratch/large-xml.plist" "$scratch/in-process/xml.app/Contents/Info.plist"
  cp "$scratch/large-binary.plist" "$scratch/in-process/binary.app/Contents/Info.plist"
  large_in_process=$("$parse_memory" "$scratch/in-process/xml.app" "$scratch/in-process/binary.app" 2>>"$log" |
    sed "s|$scratch/in-process/||")
  # And the Info.plist cache with 300 bundles in sight, as 300 other copies of Kiv put them there.
  large_in_process+=$'\n'$(build/release/bench/kiv_info_plist_ticks 300 20 2>>"$log")
}
large_table() {
  printf '| %-6s | %-10s | %9s | %9s | %13s | %13s | %11s |\n' form "whose list" bytes "RSS kB" \
    "1 tick after" "2 ticks after" "VmHWM kB"
  printf '|%s|%s|%s|%s|%s|%s|%s|\n' :------- :----------- ----------: ----------: --------------: \
    --------------: ------------:
  local row form whose bytes before one two peak
  for row in "${large_rows[@]}"; do
    IFS='|' read -r form whose bytes before one two peak <<<"$row"
    printf '| %-6s | %-10s | %9s | %9s | %13s | %13s | %11s |\n' "$form" "$whose" "$bytes" "$before" \
      "$one" "$two" "$peak"
  done
  echo
  echo "In a process of its own (\`kiv_parse_memory\`, then \`kiv_info_plist_ticks 300 20\`):"
  echo
  echo '```'
  echo "$large_in_process"
  echo '```'
}
measure_large_info_plist
echo
echo "The guardian after a 4 MiB Info.plist:"
large_table

# --- The benchmarks -------------------------------------------------------------------------------------
# Run last, with nothing of this script's running beside them.
bench_out=$scratch/benchmarks.txt
progress "benchmarks" 0
"$benchmarks" --benchmark_min_time=0.2 >"$bench_out" 2>>"$log" || { echo "the benchmarks failed; see $log" >&2; exit 1; }
step_done "benchmarks"

# --- The file in the tree -------------------------------------------------------------------------------
mkdir -p "$(dirname "$output")"
{
  echo "# Measurements"
  echo
  echo "Written by \`$command_line\` on $when, measuring commit \`$measured_commit\`: $(nproc) cores,"
  echo "kernel $(uname -r), $(process_count) processes at the end. Rewritten by every run; see"
  echo "docs/performance.md for what each figure is."
  echo
  echo "## The running guardian (\`scripts/measure.sh\`)"
  echo
  echo "${seconds} s a configuration after ${settle} s of settling; relaunch latency over $kills outside kills"
  echo "${kill_spacing} s apart. \"x floor\" is the guardian's CPU a tick over the tick floor's at the same"
  echo "count, both measured in the same window (each one's CPU over its own ticks in the window; the floor"
  echo "ticks half a tick after the guardian); for the other rows, their CPU a minute over the floor's."
  echo
  table
  echo
  echo "## Other copies of Kiv (\`scripts/measure.sh\`)"
  echo
  echo "Copies of Kiv of the same user at other bundle locations, each with its own HOME, running before"
  echo "Kiv is opened; the guardian and the tick floor in the same ${seconds}-second windows after ${settle} s"
  echo "of settling. \"ticks\" are the guardian's and the floor's in the window, and \"x floor\" the ratio"
  echo "of their CPU a tick. \"descriptors\" are the guardian's open descriptors at the end of the window."
  echo
  copies_table
  echo
  echo "## A crash loop (\`scripts/measure.sh\`)"
  echo
  echo "The guardian with a healthy Kiv (the floor beside it), then with Kiv's executable replaced by one"
  echo "that exits at once, each over ${seconds} s after ${settle} s of settling; launches are the starts in the"
  echo "crash loop's window, and their cost is in its figure. \"ticks\" are the healthy window's and the"
  echo "crash loop's, and \"x healthy\" the ratio of the guardian's CPU a tick in the two."
  echo
  crash_table
  echo
  echo "## The guardian after a 4 MiB Info.plist"
  echo
  large_table
  echo
  echo "## Benchmarks (\`build/release/bench/kiv_benchmarks --benchmark_min_time=0.2\`)"
  echo
  echo '```'
  cat "$bench_out"
  echo '```'
} >"$output"
echo "written: $output"

# --- The plot -----------------------------------------------------------------------------------------
if [ -n "$plot" ]; then
  data=$scratch/plot.dat
  : >"$data"
  plot_commands=()
  index=0
  for system in "bare scan" "${systems[@]}"; do
    for row in "${results[@]}"; do
      IFS='|' read -r name extra _ _ _ _ cpu _ _ <<<"$row"
      [ "$name" = "$system" ] && echo "$extra $cpu" >>"$data"
    done
    printf '\n\n' >>"$data"
    plot_commands+=("'$data' index $index using 1:2 with linespoints lw 2 pt 7 title '$system'")
    index=$((index + 1))
  done
  joined=$(IFS=,; echo "${plot_commands[*]}")
  gnuplot <<EOF
set terminal pngcairo size 900,560 font ",11"
set output '$plot'
set title "CPU per minute while Kiv is healthy, against extra sleeping processes"
set xlabel "extra sleeping processes"
set ylabel "CPU ms per minute"
set logscale y
set key left top
set grid
set xtics (0, 1000, 4000)
plot $joined
EOF
  echo "plot: $plot"
fi
