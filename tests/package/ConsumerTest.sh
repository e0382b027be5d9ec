#!/usr/bin/env bash
# The installed runtime writer library, used the two ways a main application can: a CMake project with
# find_package(KivRuntime), and a plain compiler call with pkg-config kiv-runtime. Each consumer runs
# against a scratch HOME: it switches supervision on, writes a heartbeat and registers a guardian at
# login, and the guardian's own readers (kiv_runtime_files_check, built in this tree) must accept the
# flag and the heartbeat; then it switches everything off again.
#
# Each way also builds an application's core as a shared object at C++20 that links the library (the
# archive must be position-independent, and must not lower the standard), and a host program that
# links that shared object alone; the host switches supervision on and off through it.
#
# Then the consumer is installed as Kiv.app/Contents/MacOS/Kiv of a scratch bundle that carries the
# installed guardian, and started plainly, as a person opens it: it starts that guardian through the
# library alone, the guardian finds it (and starts no second Kiv beside it), relaunches it after a
# kill, and accepts the relaunched one as healthy for as long as it beats: still the same process once
# the grace period of its launch is over, and kiv-doctor's decision is to wait on it.
#
# The library part of the installed prefix is copied elsewhere first: the package must find itself from
# where it lies and must need nothing of the bundles, the build tree or the source tree. A consumer
# links the one installed library and nothing else of ours.
#
# Environment: KIV_TEST_PREFIX (the prefix `cmake --install` filled), KIV_CHECK (the checker), KIV_CMAKE,
# KIV_CMAKE_GENERATOR, KIV_CXX, KIV_CONSUMER_FLAGS (compile and link flags, the sanitizers of this build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# Resolved: the bundle's processes are found by their /proc/<pid>/exe, which shows resolved paths.
scratch=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/kiv-package.XXXXXX")" && pwd -P)
bundle="$scratch/Apps supervised/Kiv.app"
kiv="$bundle/Contents/MacOS/Kiv"
guardian="$bundle/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian"

# The processes of this user whose executable is $1 (a path in the scratch folder: ours alone).
processesRunning() {
    local entry
    for entry in /proc/[0-9]*; do
        if [ "$(readlink "$entry/exe" 2>/dev/null)" = "$1" ]; then
            echo "${entry#/proc/}"
        fi
    done
}

# Ends what the supervised bundle still runs (SIGTERM, so that the guardian removes its lock file).
cleanUp() {
    local pid
    for pid in $(processesRunning "$guardian") $(processesRunning "$kiv"); do
        kill -TERM "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanUp EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs a build step quietly, showing its output only when it fails.
quietly() {
    local log="$scratch/step.log"
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

readme="$scratch/readme"
prefix="$scratch/moved-prefix" # $prefix, as the README names it: its pkg-config line runs here as it stands
mkdir -p "$prefix" "$readme"
cp -R "$KIV_TEST_PREFIX/include" "$KIV_TEST_PREFIX/lib" "$prefix/"

# $1: a name for this way, $2: the consumer program.
exercise() {
    local home="$scratch/home-$1"
    local runtime="$home/Library/Application Support/Kiv/Runtime"
    local entry="$home/.config/autostart/kiv-guardian.desktop"
    local guardian="$scratch/Apps $1/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian"
    mkdir -p "$home"

    local pid
    pid=$(env -u XDG_CONFIG_HOME HOME="$home" "$2" on "$guardian") || fail "$1: the consumer's on failed"
    [ "$(cat "$runtime/recovery-enabled")" = yes ] || fail "$1: recovery-enabled does not read yes"
    "$KIV_CHECK" "$runtime" on "$pid" || fail "$1: the guardian's readers refuse what the consumer wrote"
    [ -f "$entry" ] || fail "$1: no login entry at $entry"
    desktop-file-validate "$entry" || fail "$1: desktop-file-validate refuses the login entry"
    grep -qxF "Exec=\"$guardian\"" "$entry" || fail "$1: the entry does not start $guardian: $(cat "$entry")"

    env -u XDG_CONFIG_HOME HOME="$home" "$2" off || fail "$1: the consumer's off failed"
    "$KIV_CHECK" "$runtime" off "$pid" || fail "$1: supervision is not off"
    [ ! -e "$entry" ] || fail "$1: the login entry is still there"
    [ -z "$(ls -A "$runtime")" ] || fail "$1: left in the runtime directory: $(ls -A "$runtime")"
    echo "$1: supervision on, heartbeat of $pid accepted, login entry valid; all off again"
}

# $1: a name for this way, $2: the host of the shared core.
exerciseCore() {
    local home="$scratch/home-core-$1"
    local runtime="$home/Library/Application Support/Kiv/Runtime"
    mkdir -p "$home"
    local pid
    pid=$(env HOME="$home" "$2" on) || fail "$1: the shared core's on failed"
    "$KIV_CHECK" "$runtime" on "$pid" || fail "$1: the guardian's readers refuse what the shared core wrote"
    env HOME="$home" "$2" off || fail "$1: the shared core's off failed"
    "$KIV_CHECK" "$runtime" off "$pid" || fail "$1: supervision is not off after the shared core's off"
    echo "$1: a shared object at C++20 links the library; its heartbeat of $pid accepted; all off again"
}

# --- find_package(KivRuntime) -------------------------------------------------------------------------
# At C++14 by the consumer's own choice: the target must raise it to the standard its header needs.
quietly "$KIV_CMAKE" -S "$here/consumer" -B "$scratch/cmake-build" -G "$KIV_CMAKE_GENERATOR" \
    -DCMAKE_CXX_STANDARD=14 -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$KIV_CXX" \
    -DCMAKE_CXX_FLAGS="${KIV_CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${KIV_CONSUMER_FLAGS:-}" \
    -DCMAKE_SHARED_LINKER_FLAGS="${KIV_CONSUMER_FLAGS:-}"
quietly "$KIV_CMAKE" --build "$scratch/cmake-build"
exercise find_package "$scratch/cmake-build/consumer"
exerciseCore find_package "$scratch/cmake-build/core-host"

# --- pkg-config kiv-runtime -------------------------------------------------------------------------------
# What the module asks for: the one library, and no C++ standard (a -std there, after the application's
# own, would lower it).
cflags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags kiv-runtime)
libs=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --libs kiv-runtime)
case " $cflags " in
*" -std="*) fail "pkg-config's Cflags name a C++ standard: $cflags" ;;
esac
for word in $libs; do
    case "$word" in
    -L* | -lkiv-runtime) ;;
    *) fail "pkg-config asks to link more than the one library: $libs" ;;
    esac
done

# The README's line, as it stands, in a folder that holds app.cpp. Its c++ is this build's compiler
# with this build's sanitizer flags, which the installed archive needs.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$KIV_CXX" "${KIV_CONSUMER_FLAGS:-}" >"$scratch/bin/c++"
chmod +x "$scratch/bin/c++"
cp "$here/consumer/Consumer.cpp" "$readme/app.cpp"
# shellcheck disable=SC2046 # word splitting of pkg-config's output is what the line relies on
(cd "$readme" && unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH && export PATH="$scratch/bin:$PATH" &&
    c++ app.cpp $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kiv-runtime) -o app) >"$scratch/step.log" 2>&1 ||
    {
        cat "$scratch/step.log" >&2
        fail "the README's pkg-config line"
    }
exercise pkg-config "$readme/app"

# The shared core and its host, the README's line with -fPIC -shared, the application's -std first.
cp "$here/consumer/SharedCore.cpp" "$readme/core.cpp"
cp "$here/consumer/SharedCoreHost.cpp" "$readme/host.cpp"
# shellcheck disable=SC2046 # word splitting of pkg-config's output is what the line relies on
(cd "$readme" && unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH &&
    "$scratch/bin/c++" -std=c++20 -fPIC -shared -fvisibility=hidden core.cpp \
        $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kiv-runtime) -Wl,--no-undefined -o libkiv-core.so &&
    "$scratch/bin/c++" host.cpp -L. -lkiv-core -Wl,-rpath,\$ORIGIN -o core-host) >"$scratch/step.log" 2>&1 ||
    {
        cat "$scratch/step.log" >&2
        fail "a shared object at C++20 with pkg-config's flags"
    }
exerciseCore pkg-config "$readme/core-host"

# --- Installed as Kiv.app, supervised by the installed guardian ---------------------------------------
home="$scratch/home-supervised"
run="$scratch/run" # the guardian's lock file lies in the runtime directory: this one, private
runtime="$home/Library/Application Support/Kiv/Runtime"
mkdir -p "$home" "$bundle/Contents/MacOS" "$bundle/Contents/Library/LoginItems"
chmod 0700 "$scratch"
mkdir -m 0700 "$run"
cp "$KIV_TEST_PREFIX/Kiv.app/Contents/Info.plist" "$bundle/Contents/"
cp -R "$KIV_TEST_PREFIX/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app" "$bundle/Contents/Library/LoginItems/"
cp "$scratch/cmake-build/consumer" "$kiv"
# A command, not a function: started in the background it is the process that $! names.
inBundleEnvironment=(env -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$run")

# $1: seconds, $2...: a command; true as soon as the command succeeds.
within() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
oneGuardian() { [ "$(processesRunning "$guardian" | wc -l)" -eq 1 ]; }
noGuardian() { [ -z "$(processesRunning "$guardian")" ]; }
kivOtherThan() { processesRunning "$kiv" | grep -qvxF "$1"; }
beatsAs() { "$KIV_CHECK" "$runtime" on "$1" 2>/dev/null; }

"${inBundleEnvironment[@]}" "$kiv" &
opened=$!
within 10 oneGuardian || fail "supervised: no guardian runs from $bundle after a plain start"
within 5 beatsAs "$opened" || fail "supervised: no heartbeat of the opened Kiv"
# Past two ticks: a guardian that had not found the opened Kiv would have launched another beside it.
sleep 7
[ "$(processesRunning "$kiv")" = "$opened" ] ||
    fail "supervised: Kiv processes after two ticks: $(processesRunning "$kiv" | tr '\n' ' '), not only $opened"
grep -qxF "Exec=\"$guardian\"" "$home/.config/autostart/kiv-guardian.desktop" ||
    fail "supervised: the login entry does not start the bundle's guardian"

kill -KILL "$opened"
wait "$opened" 2>/dev/null || true
within 20 kivOtherThan "$opened" || fail "supervised: the killed Kiv was not relaunched"
relaunched=$(processesRunning "$kiv")
[ "$(echo "$relaunched" | wc -l)" -eq 1 ] || fail "supervised: more than one Kiv relaunched: $relaunched"
tr '\0' ' ' <"/proc/$relaunched/cmdline" | grep -q -- "--background" ||
    fail "supervised: the relaunched Kiv was not started with --background"
within 5 beatsAs "$relaunched" || fail "supervised: no heartbeat of the relaunched Kiv"

# Healthy for as long as it beats: past the grace period of its launch, a Kiv whose heartbeats the
# guardian did not accept would have been replaced.
sleep 66
[ "$(processesRunning "$kiv")" = "$relaunched" ] ||
    fail "supervised: the relaunched Kiv $relaunched was replaced: $(processesRunning "$kiv" | tr '\n' ' ')"
oneGuardian || fail "supervised: the guardian did not stay"
report=$("${inBundleEnvironment[@]}" "$KIV_TEST_PREFIX/bin/kiv-doctor" --app "$bundle" --json) ||
    fail "supervised: kiv-doctor's status is not 0: $report"
grep -qE "\"instance\":${relaunched}[,}]" <<<"$report" || fail "supervised: kiv-doctor's instance: $report"
grep -qF '"decision":"wait"' <<<"$report" || fail "supervised: kiv-doctor's decision: $report"

# Off again: the guardian quits at its next tick and leaves nothing in the runtime directory.
"${inBundleEnvironment[@]}" "$kiv" off || fail "supervised: the consumer's off failed"
within 10 noGuardian || fail "supervised: the guardian still runs after supervision went off"
kill -TERM "$relaunched"
within 5 test -z "$(processesRunning "$kiv")" || fail "supervised: Kiv did not end on SIGTERM"
[ -z "$(ls -A "$run")" ] || fail "supervised: left in the runtime directory: $(ls -A "$run")"
echo "supervised: the opened Kiv $opened found, relaunched as $relaunched after a kill, healthy past its grace"
