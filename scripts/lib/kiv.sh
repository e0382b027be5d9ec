# shellcheck shell=bash
# What the scripts that run the installed bundles share: the guardian's supervision timings, the
# bundle paths below an install prefix, and finding and ending every process run from a prefix.
# Sourced; it defines variables and functions and runs nothing.

# --- The shared facts ---------------------------------------------------------------------------------
# The supervision timings in seconds (kiv_tick_interval, kiv_wake_threshold, kiv_launch_cooldown,
# kiv_grace_period, kiv_heartbeat_limit; ${kiv_tick_interval%.*} is the whole-second form where one is
# needed), the bundle layout and the bundles' names: cmake/facts.sh, the file the build generates the
# C++ side's and the install's from.
# shellcheck source=cmake/facts.sh
source "${BASH_SOURCE[0]%/*}/../../cmake/facts.sh"

# --- Bundle paths --------------------------------------------------------------------------------------
# Sets kiv_exe, guardian_exe and remover_exe to the executables installed below prefix $1, where
# cmake/Bundles.cmake installs them.
kiv_bundle_paths() {
  local executables="$kiv_bundle_contents/$kiv_bundle_executables"
  local main="$1/$kiv_main_bundle"
  # shellcheck disable=SC2034 # used by the scripts that source this file
  {
    kiv_exe="$main/$executables/$kiv_main_executable"
    guardian_exe="$main/$kiv_bundle_contents/$kiv_login_items/$kiv_guardian_bundle/$executables/$kiv_guardian_executable"
    remover_exe="$1/$kiv_remover_bundle/$executables/$kiv_remover_executable"
  }
}

# The runtime directory below home $1.
kiv_runtime_directory() { printf '%s\n' "$1/$kiv_runtime_relative_path"; }

# --- Processes -----------------------------------------------------------------------------------------
# A process is live when it exists and is not a zombie (a process killed here may stay a zombie until
# its parent, often init, reaps it).
is_live() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z && ${stat:0:1} != X ]]
}

# Live processes whose executable's path matches the glob $1, one pid a line. One find reads every
# /proc/<pid>/exe link, which keeps a scan short on a busy machine.
pids_matching() {
  local exe pid
  while IFS= read -r exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    is_live "$pid" && echo "$pid"
  done < <(find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$1" 2>/dev/null)
  return 0
}

# $1 with every glob character escaped.
# shellcheck disable=SC2001 # every one of a set of characters, which one expansion cannot do
glob_quoted() { sed 's/[][*?\\]/\\&/g' <<<"$1"; }

# Live processes running exactly the executable $1, one pid a line.
pids_of() { pids_matching "$(glob_quoted "$1")"; }

# Live processes whose executable lies below directory $1, one pid a line.
processes_under() { pids_matching "$(glob_quoted "$1")/*"; }

# Ends every process whose executable lies below directory $1 the way they clean up after themselves:
# SIGTERM first (the guardian then removes its lock file from the runtime directory, and Kiv ends as
# it would on a logout), up to $2 seconds (default 5) for them to end, then SIGKILL for whatever is
# left and for what a guardian launched meanwhile.
end_processes_under() {
  local pids deadline
  pids=$(processes_under "$1")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086 # one pid per word
    kill -TERM $pids 2>/dev/null || true
    deadline=$((${EPOCHREALTIME/./} + ${2:-5} * 1000000))
    while [ -n "$(processes_under "$1")" ] && [ "${EPOCHREALTIME/./}" -lt "$deadline" ]; do
      sleep 0.1
    done
  fi
  kill_processes_under "$1"
}

# Kills (SIGKILL) every process whose executable lies below directory $1, again for as long as new
# ones appear (a guardian may launch a Kiv meanwhile), for at most 10 s.
kill_processes_under() {
  local pids
  for _ in $(seq 1 100); do
    pids=$(processes_under "$1")
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086 # one pid per word
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
}
