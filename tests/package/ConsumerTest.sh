#!/usr/bin/env bash
# The installed runtime writer library, used the two ways a main application can: a CMake project with
# find_package(KivRuntime), and a plain compiler call with pkg-config kiv-runtime. Each consumer runs
# against a scratch HOME: it switches supervision on, writes a heartbeat and registers a guardian at
# login, and the guardian's own readers (kiv_runtime_files_check, built in this tree) must accept the
# flag and the heartbeat; then it switches everything off again.
#
# The library part of the installed prefix is copied elsewhere first: the package must find itself from
# where it lies and must need nothing of the bundles, the build tree or the source tree. A consumer
# links the one installed library and nothing else of ours.
#
# Environment: KIV_TEST_PREFIX (the prefix `cmake --install` filled), KIV_CHECK (the checker), KIV_CMAKE,
# KIV_CMAKE_GENERATOR, KIV_CXX, KIV_CONSUMER_FLAGS (compile and link flags, the sanitizers of this build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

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

# Named P, as the README names the prefix, so that its pkg-config line runs here as it stands.
readme="$scratch/readme"
prefix="$readme/P"
mkdir -p "$prefix"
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

# --- find_package(KivRuntime) -------------------------------------------------------------------------
# At C++14 by the consumer's own choice: the target must raise it to the standard its header needs.
quietly "$KIV_CMAKE" -S "$here/consumer" -B "$scratch/cmake-build" -G "$KIV_CMAKE_GENERATOR" \
    -DCMAKE_CXX_STANDARD=14 -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$KIV_CXX" \
    -DCMAKE_CXX_FLAGS="${KIV_CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${KIV_CONSUMER_FLAGS:-}"
quietly "$KIV_CMAKE" --build "$scratch/cmake-build"
exercise find_package "$scratch/cmake-build/consumer"

# --- pkg-config kiv-runtime -------------------------------------------------------------------------------
# What the module asks for: the one library, and the standard the header needs.
cflags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags kiv-runtime)
libs=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --libs kiv-runtime)
case " $cflags " in
*" -std=c++17 "*) ;;
*) fail "pkg-config's Cflags do not carry the C++ standard: $cflags" ;;
esac
for word in $libs; do
    case "$word" in
    -L* | -lkiv-runtime) ;;
    *) fail "pkg-config asks to link more than the one library: $libs" ;;
    esac
done

# The README's line, as it stands, in a folder that holds P and app.cpp. Its c++ is this build's
# compiler with this build's sanitizer flags, which the installed archive needs.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$KIV_CXX" "${KIV_CONSUMER_FLAGS:-}" >"$scratch/bin/c++"
chmod +x "$scratch/bin/c++"
cp "$here/consumer/Consumer.cpp" "$readme/app.cpp"
# shellcheck disable=SC2046 # word splitting of pkg-config's output is what the line relies on
(cd "$readme" && unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH && export PATH="$scratch/bin:$PATH" &&
    c++ app.cpp $(PKG_CONFIG_PATH=P/lib/pkgconfig pkg-config --cflags --libs kiv-runtime) -o app) >"$scratch/step.log" 2>&1 ||
    {
        cat "$scratch/step.log" >&2
        fail "the README's pkg-config line"
    }
exercise pkg-config "$readme/app"
