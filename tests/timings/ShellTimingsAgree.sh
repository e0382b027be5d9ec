#!/usr/bin/env bash
# What scripts/lib/kiv.sh and cmake/Bundles.cmake restate of the C++ side agrees with it.
#
# The supervision timings: $1 prints the header's timings as "name value" lines; each must have a shell
# variable of that name holding the same number, and the library may define no kiv_ variable of its own
# beyond them.
#
# The bundle paths: $2 prints the C++ side's paths as "name path" lines (the bundle layout and the
# contract's relative paths); the remaining arguments are cmake/Bundles.cmake's, as name=path. Each path
# the C++ side prints must be CMake's path of that name; the executables that kiv_bundle_paths names
# below a prefix must be the ones CMake installs there (kiv_exe=, guardian_exe=, remover_exe=), and
# kiv_runtime_directory must be the contract's runtime directory.
set -euo pipefail
timings_printer=${1:?usage: ShellTimingsAgree.sh TIMINGS_PRINTER PATHS_PRINTER NAME=PATH...}
paths_printer=${2:?usage: ShellTimingsAgree.sh TIMINGS_PRINTER PATHS_PRINTER NAME=PATH...}
shift 2
# shellcheck source=../../scripts/lib/kiv.sh
source "$(dirname "$0")/../../scripts/lib/kiv.sh"

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

# ---- The supervision timings ----
# Read whole first, so that a failure can show what the printer gave.
timings=$("$timings_printer")
expected=()
while read -r name value; do
  expected+=("$name")
  shell=${!name-}
  if ! [[ $shell =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    fail "$name: the header has $value, scripts/lib/kiv.sh has \"$shell\""
  elif ! awk -v a="$shell" -v b="$value" 'BEGIN { exit !(a + 0 == b + 0) }'; then
    fail "$name: the header has $value, scripts/lib/kiv.sh has $shell"
  fi
done <<<"$timings"
[ "${#expected[@]}" -gt 0 ] || { echo "$timings_printer printed no timing" >&2; exit 1; }

# Sourcing sets only the timings (the bundle paths come from a function): any other kiv_ variable is a
# timing the header lacks.
for name in $(compgen -v kiv_); do
  if ! printf '%s\n' "${expected[@]}" | grep -qxF "$name"; then
    fail "$name: in scripts/lib/kiv.sh (${!name}), not in guardian/SupervisionTimings.hpp"
  fi
done

# ---- The bundle paths ----
declare -A cmake=()
for argument in "$@"; do
  cmake[${argument%%=*}]=${argument#*=}
done

declare -A cpp=()
while read -r name path; do
  cpp[$name]=$path
done < <("$paths_printer")
[ "${#cpp[@]}" -gt 0 ] || { echo "$paths_printer printed no path" >&2; exit 1; }

for name in "${!cpp[@]}"; do
  [ "$name" = runtime_directory ] && continue # no bundle path: the shell's alone, checked below
  if [ "${cmake[$name]-<none>}" != "${cpp[$name]}" ]; then
    fail "$name: the C++ side has \"${cpp[$name]}\", cmake/Bundles.cmake has \"${cmake[$name]-<none>}\""
  fi
done

prefix=/prefix
kiv_bundle_paths "$prefix"
for name in kiv_exe guardian_exe remover_exe; do
  shell=${!name-}
  if [ -z "${cmake[$name]-}" ]; then
    fail "$name: cmake/Bundles.cmake gave no path"
  elif [ "$shell" != "$prefix/${cmake[$name]}" ]; then
    fail "$name: cmake/Bundles.cmake installs \"$prefix/${cmake[$name]}\", scripts/lib/kiv.sh has \"$shell\""
  fi
done
runtime=$(kiv_runtime_directory /home)
if [ "$runtime" != "/home/${cpp[runtime_directory]-}" ]; then
  fail "runtime_directory: the contract has \"/home/${cpp[runtime_directory]-}\", scripts/lib/kiv.sh has \"$runtime\""
fi

[ "$failures" -eq 0 ] || {
  printf '%s printed:\n%s\n' "$timings_printer" "$timings" >&2
  exit 1
}
echo "${#expected[@]} timings and $((${#cpp[@]} + 3)) paths agree"
