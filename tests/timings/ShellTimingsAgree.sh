#!/usr/bin/env bash
# The supervision timings that scripts/lib/kiv.sh gives the shell scripts are the ones the guardian is
# built with. $1 prints the header's timings as "name value" lines; each must have a shell variable of
# that name holding the same number, and the library may define no kiv_ variable of its own beyond them.
set -euo pipefail
printer=${1:?usage: ShellTimingsAgree.sh PRINTER}
# shellcheck source=../../scripts/lib/kiv.sh
source "$(dirname "$0")/../../scripts/lib/kiv.sh"

failures=0
expected=()
while read -r name value; do
  expected+=("$name")
  shell=${!name-}
  if ! [[ $shell =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    echo "$name: the header has $value, scripts/lib/kiv.sh has \"$shell\"" >&2
    failures=$((failures + 1))
  elif ! awk -v a="$shell" -v b="$value" 'BEGIN { exit !(a + 0 == b + 0) }'; then
    echo "$name: the header has $value, scripts/lib/kiv.sh has $shell" >&2
    failures=$((failures + 1))
  fi
done < <("$printer")
[ "${#expected[@]}" -gt 0 ] || { echo "$printer printed no timing" >&2; exit 1; }

# Sourcing sets only the timings (the bundle paths come from a function): any other kiv_ variable is a
# timing the header lacks.
for name in $(compgen -v kiv_); do
  if ! printf '%s\n' "${expected[@]}" | grep -qxF "$name"; then
    echo "$name: in scripts/lib/kiv.sh (${!name}), not in guardian/SupervisionTimings.hpp" >&2
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "${#expected[@]} timings agree"
