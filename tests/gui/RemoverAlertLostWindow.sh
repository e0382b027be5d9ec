#!/usr/bin/env bash
# Remove Kiv's alert when its window goes away without being dismissed: an installed launcher whose
# embedded Kiv.app is gone, started on a private Xvfb without a window manager, its dialog on screen.
#
#  - childKilled: the process that shows the dialog is killed (SIGKILL), as an out-of-memory kill or
#    a session's clean-up would.
#  - displayLost: the display server goes away under the dialog (GDK then ends that process itself).
# In both the launcher must write the alert's two lines to standard error, nothing to standard output,
# and exit with status 0, leaving no process of its own behind.
#
# Needs: Xvfb, xdotool. Environment: KIV_TEST_PREFIX (where the bundles are installed).

set -euo pipefail

: "${KIV_TEST_PREFIX:?names the prefix the bundles were installed into}"

# shellcheck source=tests/gui/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

scratch=$(mktemp -d /tmp/kiv-remover-lost-XXXXXX)
xvfb_pid=""
launcher_pid=""

# Every exit path, failures included, ends what was started and removes the scratch folder.
cleanup() {
    local status=$?
    end_process "$launcher_pid" KILL
    end_process "$xvfb_pid" TERM
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "${BASH_SOURCE[0]}")/lsan-gtk.supp"
export LSAN_OPTIONS

# ---- The launcher without its embedded copy ----

cp -a "$KIV_TEST_PREFIX/Remove Kiv.app" "$scratch/"
rm -rf "$scratch/Remove Kiv.app/Contents/Resources/Kiv.app"
launcher="$scratch/Remove Kiv.app/Contents/MacOS/Remove Kiv"
# Found by its title on the Xvfb: give this copy a display name of its own.
title="Kiv Remover Losing Its Window"
plist="$scratch/Remove Kiv.app/Contents/Info.plist"
sed -i "s|<dict>|<dict>\n\t<key>CFBundleDisplayName</key>\n\t<string>$title</string>|" "$plist"
grep -q "<string>$title</string>" "$plist" || fail "could not give the copy a display name"

printf 'Couldn\u2019t open Remove Kiv\nDownload a fresh copy from kiv.io/remove and try again.\n' \
    >"$scratch/alert.expected"

# Starts a display and the launcher on it, waits for the dialog and sets dialog_pid to the process
# that shows it (the launcher's one child).
start_case() {
    start_private_display
    DISPLAY=":$xvfb_display" "$launcher" >"$scratch/launcher.stdout" 2>"$scratch/launcher.stderr" &
    launcher_pid=$!
    # A loaded machine has been seen to refuse xdotool's connection now and then ("Can't open
    # display"): a refused search is made again until the 30 s are up.
    local deadline=$((SECONDS + 30))
    until DISPLAY=":$xvfb_display" timeout $((deadline - SECONDS)) \
        xdotool search --sync --onlyvisible --name "^$title\$" >/dev/null 2>&1; do
        ((SECONDS < deadline - 1)) ||
            fail "$1: no visible window titled \"$title\" within 30 s; stderr: $(cat "$scratch/launcher.stderr")"
        sleep 0.2
    done
    dialog_pid=$(pgrep -P "$launcher_pid" || true)
    [[ $dialog_pid =~ ^[0-9]+$ ]] || fail "$1: the launcher has not exactly one child: '$dialog_pid'"
}

# Waits up to 30 s for the launcher to exit, then checks what it left.
finish_case() {
    launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
    wait_until 300 launcher_ended ||
        fail "$1: the launcher did not exit within 30 s; stderr: $(cat "$scratch/launcher.stderr")"
    local status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=""
    ((status == 0)) || fail "$1: the launcher exited with status $status"
    cmp -s "$scratch/launcher.stderr" "$scratch/alert.expected" ||
        fail "$1: standard error is not the alert's two lines: '$(cat "$scratch/launcher.stderr")'"
    [[ ! -s "$scratch/launcher.stdout" ]] || fail "$1: the launcher wrote to standard output"
    left=$(pgrep -f -x "$launcher" || true)
    [[ -z "$left" ]] || fail "$1: processes of the launcher are left: $left"
    end_process "$xvfb_pid" TERM
    xvfb_pid=""
}

# ---- childKilled ----

start_case childKilled
kill -KILL "$dialog_pid"
finish_case childKilled
echo "childKilled: the alert on standard error, exit status 0"

# ---- displayLost ----

start_case displayLost
end_process "$xvfb_pid" KILL
xvfb_pid=""
finish_case displayLost
echo "displayLost: the alert on standard error, exit status 0"
