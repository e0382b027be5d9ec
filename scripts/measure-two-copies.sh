#!/usr/bin/env bash
# Two copies of Kiv.app of one user, each opened plainly (so each starts its own guardian), side by
# side in one scratch HOME for SECONDS seconds; prints every Kiv that ended meanwhile (none ends of
# itself, so each was killed by its guardian) and the count.
#
#   scripts/measure-two-copies.sh KIV_APP SECONDS [GUARDIAN_EXECUTABLE [OFFSET]]
#
# KIV_APP is an installed Kiv.app (cmake --install, or build/dev/test-prefix/Kiv.app after the tests).
# GUARDIAN_EXECUTABLE, when given and not empty, takes the place of both copies' guardian (another
# build of it). OFFSET is how many seconds the second copy is opened after the first (default 0).
# Everything runs below a fresh mktemp directory, and every process started from there is killed at
# the end.
set -euo pipefail

if [[ $# -lt 2 || $# -gt 4 ]]; then
    echo "usage: $0 KIV_APP SECONDS [GUARDIAN_EXECUTABLE [OFFSET]]" >&2
    exit 2
fi
kivApp=$1
seconds=$2
guardianReplacement=${3:-}
offset=${4:-0}
# shellcheck source=lib/kiv.sh
source "$(dirname "$0")/lib/kiv.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-two-copies.XXXXXX")
scratch=$(cd "$scratch" && pwd -P)
home=$scratch/home
mkdir -p "$home"

# Live processes that run either copy's Kiv.
kivsBelowScratch() {
    local folder
    for folder in Downloads opt; do
        kiv_bundle_paths "$scratch/$folder"
        pids_of "$kiv_exe"
    done
}

cleanUp() {
    local entry exe
    for _ in 1 2 3 4 5; do
        local found=0
        for entry in /proc/[0-9]*; do
            exe=$(readlink "$entry/exe" 2>/dev/null) || continue
            if [[ $exe == "$scratch"/* ]]; then
                kill -KILL "${entry#/proc/}" 2>/dev/null || true
                found=1
            fi
        done
        [[ $found == 0 ]] && break
        sleep 0.5
    done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanUp EXIT

for folder in Downloads opt; do
    mkdir -p "$scratch/$folder"
    cp -a "$kivApp" "$scratch/$folder/$kiv_main_bundle"
    if [[ -n $guardianReplacement ]]; then
        kiv_bundle_paths "$scratch/$folder"
        cp "$guardianReplacement" "$guardian_exe"
    fi
done

start=$(date +%s.%N)
for folder in Downloads opt; do
    [[ $folder == opt ]] && sleep "$offset"
    # In a subshell of its own, so that this shell reports nothing when a guardian kills it.
    kiv_bundle_paths "$scratch/$folder"
    (env -u XDG_CONFIG_HOME HOME="$home" "$kiv_exe" </dev/null >/dev/null 2>&1 &)
done

declare -A seen=()
kills=0
while true; do
    now=$(date +%s.%N)
    elapsed=$(awk -v a="$now" -v b="$start" 'BEGIN { printf "%.0f", a - b }')
    (( elapsed >= seconds )) && break
    declare -A live=()
    while read -r pid; do
        [[ -n $pid ]] && live[$pid]=1
    done < <(kivsBelowScratch)
    for pid in "${!seen[@]}"; do
        if [[ -z ${live[$pid]:-} ]]; then
            echo "Kiv $pid (${seen[$pid]}) ended at ${elapsed} s"
            kills=$((kills + 1))
            unset "seen[$pid]"
        fi
    done
    for pid in "${!live[@]}"; do
        if [[ -z ${seen[$pid]:-} ]]; then
            exe=$(readlink "/proc/$pid/exe" 2>/dev/null || echo "?")
            seen[$pid]=${exe#"$scratch"/}
        fi
    done
    unset live
    sleep 0.5
done
echo "Kivs killed in ${seconds} s: $kills"
