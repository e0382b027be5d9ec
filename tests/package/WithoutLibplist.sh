#!/usr/bin/env bash
# The installed programs when libplist can't be loaded, and how a packager sees that they need it.
#
# First, every program that reads Info.plists (the guardian and kiv-doctor) names the libplist soname
# of this build in its ".note.dlopen" ELF note, since it loads the library with dlopen and no DT_NEEDED
# entry says so. The sample Kiv reads none (it links the runtime writer library alone), so it needs no
# libplist at all.
#
# Then, in a private mount namespace where /dev/null is bound over that library (so dlopen finds the
# name and fails, as on a system without the package or with another ABI's), nothing fails silently:
# the guardian ends at once with a message that names libplist; kiv-doctor names libplist as the
# reason that Kiv's Info.plist is unread; and Kiv itself still starts and beats. Everything runs against a scratch HOME and runtime directory.
#
# Environment: KIV_TEST_PREFIX (the prefix `cmake --install` filled), KIV_PLIST_SONAME and
# KIV_PLIST_DIRECTORY (the library the build found). Exit status 77 (skipped) when no private mount
# namespace can be made.
set -euo pipefail

prefix=${KIV_TEST_PREFIX:?}
soname=${KIV_PLIST_SONAME:?}
library=$(realpath "${KIV_PLIST_DIRECTORY:?}/$soname")
guardian="$prefix/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian"
kiv="$prefix/Kiv.app/Contents/MacOS/Kiv"
doctor="$prefix/bin/kiv-doctor"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-without-libplist.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

for program in "$guardian" "$doctor"; do
    objcopy -O binary --only-section=.note.dlopen "$program" "$scratch/note" ||
        fail "no .note.dlopen section in $program"
    grep -qF "\"soname\":[\"$soname\"]" "$scratch/note" || fail "$program: the note does not name $soname"
    # The descriptor's owner and type, as the note's header gives them (little-endian words).
    [ "$(od -An -tx4 -j8 -N4 "$scratch/note" | tr -d ' ')" = 407c0c0a ] || fail "$program: not an FDO dlopen note"
done
if objcopy -O binary --only-section=.note.dlopen "$kiv" "$scratch/note" && [ -s "$scratch/note" ]; then
    fail "$kiv names a library it never loads"
fi

unshare_command=(unshare -m --propagation private)
[ "$(id -u)" -eq 0 ] || unshare_command=(unshare -r -m --propagation private)
if ! "${unshare_command[@]}" true 2>/dev/null; then
    echo "skipped: no private mount namespace here"
    exit 77
fi

export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run XDG_CONFIG_HOME=$scratch/config
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Supervision on, as after Kiv's first start: the guardian that the login entry starts has work to do.
mkdir -p "$HOME/Library/Application Support/Kiv/Runtime"
printf yes >"$HOME/Library/Application Support/Kiv/Runtime/recovery-enabled"

"${unshare_command[@]}" bash -s "$library" "$guardian" "$kiv" "$doctor" "$scratch" <<'INSIDE'
set -euo pipefail
library=$1 guardian=$2 kiv=$3 doctor=$4 scratch=$5
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
mount --bind /dev/null "$library"

# The guardian ends (a bounded wait: before, it stayed up for good, supervising nothing).
status=0
timeout 20 "$guardian" </dev/null >"$scratch/guardian.out" 2>"$scratch/guardian.err" || status=$?
[ "$status" -eq 1 ] || fail "the guardian exited with status $status, not 1: $(cat "$scratch/guardian.err")"
grep -q "libplist" "$scratch/guardian.err" || fail "the guardian's message names no libplist: $(cat "$scratch/guardian.err")"

status=0
timeout 20 "$doctor" --app "$(dirname "$(dirname "$(dirname "$kiv")")")" >"$scratch/doctor.out" 2>&1 || status=$?
grep -q "Info.plist:.*libplist.*can't be loaded" "$scratch/doctor.out" ||
    fail "kiv-doctor (status $status) names no libplist: $(cat "$scratch/doctor.out")"

# Kiv needs no Info.plist of its own: it starts, switches supervision on and beats. It is stopped
# here once it has.
heartbeat="$HOME/Library/Application Support/Kiv/Runtime/heartbeat.json"
"$kiv" </dev/null >/dev/null 2>"$scratch/kiv.err" &
kiv_pid=$!
for _ in $(seq 1 100); do
    [ -e "$heartbeat" ] && break
    sleep 0.1
done
kill -TERM "$kiv_pid" 2>/dev/null || true
wait "$kiv_pid" || true
[ -e "$heartbeat" ] || fail "Kiv wrote no heartbeat without libplist: $(cat "$scratch/kiv.err")"
INSIDE
echo "without $soname: the guardian ends with a message, kiv-doctor names the library, Kiv beats"
