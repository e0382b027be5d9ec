#!/usr/bin/env bash
# Measures the installed guardian supervising the sample Kiv, from outside, and prints one table.
#
#   scripts/measure.sh [--compare] [--plot FILE.png] [--seconds N]
#
# For each process count (the machine's own, then 1,000 and 4,000 extra sleeping processes that this
# script starts and ends) it runs the guardian with the sample Kiv for N seconds (default 120) after a
# 10-second settling time and reports its RSS and PSS (/proc/<pid>/smaps_rollup, at the end, and how
# much the RSS moved between the first and the last sample), its CPU milliseconds per minute (the
# run times of all its threads, /proc/<pid>/task/*/schedstat) and the ticks counted (the guardian's
# opens of the recovery flag, seen by inotifywait). A "bare scan" row per count gives what 20 scans a
# minute (opendir /proc and readlink of every /proc/<pid>/exe, the benchmark's bareScan) cost on the
# same machine at that moment. At the machine's own count it then kills Kiv from outside 10 times, 10 s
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
# Installs what it needs (the build dependencies, monit, supervisor, gnuplot-nox, inotify-tools), builds
# the release configuration, installs it into a scratch prefix with a scratch HOME, and leaves nothing
# behind: on every exit, Ctrl-C included, every process it started is killed and the scratch directory
# is removed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=120
compare=false
plot=""
while [ $# -gt 0 ]; do
  case $1 in
    --compare) compare=true ;;
    --plot) plot=${2:?--plot needs a file name}; shift ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    *) echo "usage: $0 [--compare] [--plot FILE.png] [--seconds N]" >&2; exit 2 ;;
  esac
  shift
done
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 10 ] || { echo "--seconds: at least 10" >&2; exit 2; }
[ -z "$plot" ] || plot=$(realpath -m "$plot")

settle=10
extra_counts=(0 1000 4000)
kills=10
kill_spacing=10

# --- Set-up --------------------------------------------------------------------------------------------
scripts/install-dependencies.sh
scripts/install-measure-tools.sh
echo "Building the release configuration..."
cmake --preset release >/dev/null
cmake --build --preset release -j6 >/dev/null

scratch=$(mktemp -d /tmp/kiv-measure.XXXXXX)
prefix=$scratch/prefix
home=$scratch/home
runtime="$home/Library/Application Support/Kiv/Runtime"
mkdir -p "$home"
cmake --install build/release --prefix "$prefix" >/dev/null
kiv_exe=$prefix/Kiv.app/Contents/MacOS/Kiv
guardian_exe="$prefix/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian"
benchmarks=build/release/bench/kiv_benchmarks
export HOME=$home

extra_group=""
watcher=""
supervisor_pid=""

# Every live process whose executable lies under the prefix.
processes_under_prefix() {
  local dir exe
  for dir in /proc/[0-9]*; do
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    [[ $exe == "$prefix"/* ]] && echo "${dir#/proc/}"
  done
  return 0
}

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
  local pids
  for _ in $(seq 1 100); do
    pids=$(processes_under_prefix)
    [ -z "$pids" ] && break
    # shellcheck disable=SC2086 # one pid per word
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  rm -rf "$home/Library"
}

stop_extra() {
  if [ -n "$extra_group" ]; then
    kill -KILL -- "-$extra_group" 2>/dev/null || true
    wait "$extra_group" 2>/dev/null || true
    extra_group=""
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
  printf '\r\033[K' >&2
  stop_watcher
  stop_supervisor
  stop_kiv_and_guardian
  stop_extra
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- Progress -----------------------------------------------------------------------------------------
systems=(guardian)
$compare && systems+=(monit supervisord)
per_config=$((settle + seconds + 8))
total_left=$(((per_config * ${#extra_counts[@]} + kills * kill_spacing + 15) * ${#systems[@]} + 60))
progress_start=$SECONDS
progress() { # $1: what is measured now, $2: seconds left in this step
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
  setsid bash -c 'for ((i = 0; i < $1; i++)); do sleep infinity & done; wait' sh "$1" \
    </dev/null >/dev/null 2>&1 &
  extra_group=$!
  # Counted in their own session, not against the machine's total, which other work moves meanwhile.
  for _ in $(seq 1 1500); do
    [ "$(pgrep -c -s "$extra_group" sleep || true)" -ge "$1" ] && return 0
    progress "starting $1 sleeping processes" 0
    sleep 0.2
  done
  printf '\r\033[Kcould not start %s extra processes in time (see ulimit -u and kernel.pid_max)\n' "$1" >&2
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
      "$kiv_exe" </dev/null >/dev/null 2>&1 &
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
set daemon 3
set logfile $scratch/monit/monit.log
set pidfile $scratch/monit/monit.pid
set idfile $scratch/monit/monit.id
set statefile $scratch/monit/monit.state
check process kiv matching "^$kiv_exe --background"
  start program = "$scratch/monit/start-kiv"
  stop program = "$scratch/monit/kill-kiv"
check file heartbeat with path "$runtime/heartbeat.json"
  if timestamp > 60 seconds then exec "$scratch/monit/kill-kiv"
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

# Records every open in the runtime directory into $scratch/events; the guardian's ticks are its opens
# of the recovery flag (Kiv itself writes it only through a temporary name).
start_tick_watcher() {
  : >"$scratch/events"
  inotifywait -m -q -e open --format '%f' -o "$scratch/events" "$runtime" </dev/null >/dev/null 2>&1 &
  watcher=$!
}

results=()
# Measures system $1 at extra count $2; appends a row to `results`.
measure_system() {
  local system=$1 extra=$2 label
  label="$system, +$extra processes"
  start_system "$system"
  wait_with_progress "$settle" "$label: settling"
  [ -d "$runtime" ] || mkdir -p "$runtime"
  if [ "$system" = guardian ]; then
    start_tick_watcher
    sleep 0.5 # inotifywait sets its watch
  fi
  local cpu_start cpu_end rss_first rss_last pss ticks="-" t_start t_end
  t_start=$EPOCHREALTIME
  cpu_start=$(cpu_ns "$measured")
  rss_first=$(rollup_kb "$measured" Rss)
  wait_with_progress "$seconds" "$label: measuring"
  cpu_end=$(cpu_ns "$measured")
  t_end=$EPOCHREALTIME
  rss_last=$(rollup_kb "$measured" Rss)
  pss=$(rollup_kb "$measured" Pss)
  [ "$system" = guardian ] && ticks=$(grep -cx 'recovery-enabled' "$scratch/events" || true)
  local elapsed_us=$((${t_end/./} - ${t_start/./}))
  local cpu_per_minute
  cpu_per_minute=$(awk -v ns=$((cpu_end - cpu_start)) -v us="$elapsed_us" 'BEGIN { printf "%.2f", ns / 1e6 * 60e6 / us }')
  results+=("$system|$extra|$(process_count)|$rss_last|$pss|$((rss_last - rss_first))|$cpu_per_minute|$ticks|$seconds")
  stop_system
}

# The bare scan's CPU at 20 a minute, on the machine as it is now (the benchmark adds no processes at
# extra:0).
measure_bare_scan() {
  local extra=$1 per_scan_us
  progress "bare scan, +$extra processes" 0
  per_scan_us=$("$benchmarks" --benchmark_filter='^bareScan/extra:0$' --benchmark_min_time=1 \
    --benchmark_format=csv 2>/dev/null | awk -F, '/^"bareScan/ { print $4 }')
  results+=("bare scan|$extra|$(process_count)|-|-|-|$(awk -v us="$per_scan_us" 'BEGIN { printf "%.2f", us * 20 / 1000 }')|-|-")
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
}

# --- The run ------------------------------------------------------------------------------------------
latencies=()
for system in "${systems[@]}"; do
  measure_relaunch "$system"
done
for extra in "${extra_counts[@]}"; do
  start_extra "$extra" || continue # the table shows the counts that could be measured
  measure_bare_scan "$extra"
  for system in "${systems[@]}"; do
    measure_system "$system" "$extra"
  done
done
stop_extra
printf '\r\033[K' >&2

# --- The table ----------------------------------------------------------------------------------------
latency_of() {
  local entry
  for entry in "${latencies[@]}"; do
    [ "${entry%%|*}" = "$1" ] && { echo "${entry#*|}"; return 0; }
  done
  echo "-|-"
}
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${seconds} s a configuration"
printf '| %-11s | %5s | %9s | %6s | %6s | %9s | %10s | %5s | %-22s | %-14s |\n' \
  system extra processes "RSS kB" "PSS kB" "RSS moved" "CPU ms/min" ticks "relaunch median s (n)" "relaunch max s"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' :------------ ------: ----------: -------: -------: \
  ----------: -----------: ------: :----------------------- :---------------
for row in "${results[@]}"; do
  IFS='|' read -r system extra count rss pss moved cpu ticks _ <<<"$row"
  median="-"
  worst="-"
  if [ "$extra" = 0 ] && [ "$system" != "bare scan" ]; then
    IFS='|' read -r median worst <<<"$(latency_of "$system")"
  fi
  printf '| %-11s | %5s | %9s | %6s | %6s | %9s | %10s | %5s | %-22s | %-14s |\n' \
    "$system" "+$extra" "$count" "$rss" "$pss" "$moved" "$cpu" "$ticks" "$median" "$worst"
done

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
