#!/usr/bin/env bash
# Remove Kiv's alert as a real window: an installed launcher whose embedded Kiv.app is gone, started
# on a private Xvfb display without a window manager. The dialog must appear titled with the bundle's
# display name, stay above other windows and out of the taskbar, hold the keyboard focus without
# anybody giving it, be saved as a screenshot ($KIV_TEST_OUTPUT/RemoverAlertWindow.png), close on a
# Return typed at whatever has the focus, and the launcher must then exit with status 0.
#
# Needs: Xvfb, xdotool, xprop, ImageMagick (import, identify). Environment: KIV_TEST_PREFIX (where
# the bundles are installed), KIV_TEST_OUTPUT (where the screenshot goes).

set -euo pipefail

: "${KIV_TEST_PREFIX:?names the prefix the bundles were installed into}"
: "${KIV_TEST_OUTPUT:?names the folder for the screenshot}"

# shellcheck source=tests/gui/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

scratch=$(mktemp -d /tmp/kiv-remover-gui-XXXXXX)
xvfb_pid=""
launcher_pid=""

# Every exit path, failures included, ends both processes and removes the scratch folder.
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

# ---- A private display ----

start_private_display
DISPLAY=":$xvfb_display"
export DISPLAY
# In the sanitizer build, the caches that GTK's font stack keeps until exit are not our leaks.
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "${BASH_SOURCE[0]}")/lsan-gtk.supp"
export LSAN_OPTIONS

# ---- The launcher, without its embedded copy ----

cp -a "$KIV_TEST_PREFIX/Remove Kiv.app" "$scratch/"
rm -rf "$scratch/Remove Kiv.app/Contents/Resources/Kiv.app"
# The title comes from the running bundle: give this copy a display name of its own.
title="Kiv Remover Under Test"
plist="$scratch/Remove Kiv.app/Contents/Info.plist"
sed -i "s|<dict>|<dict>\n\t<key>CFBundleDisplayName</key>\n\t<string>$title</string>|" "$plist"
grep -q "<string>$title</string>" "$plist" || fail "could not give the copy a display name"
"$scratch/Remove Kiv.app/Contents/MacOS/Remove Kiv" >"$scratch/launcher.stdout" 2>"$scratch/launcher.stderr" &
launcher_pid=$!

window=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) ||
    fail "no visible window titled \"$title\" within 30 s; stderr: $(cat "$scratch/launcher.stderr")"
[[ -n "$window" ]] || fail "xdotool found no window"
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended while its alert should be showing"

xprop -id "$window" _NET_WM_STATE | grep -q '_NET_WM_STATE_ABOVE' ||
    fail "the alert is not kept above other windows: $(xprop -id "$window" _NET_WM_STATE)"
xprop -id "$window" _NET_WM_STATE | grep -q '_NET_WM_STATE_SKIP_TASKBAR' ||
    fail "the alert of an accessory application shows in the taskbar: $(xprop -id "$window" _NET_WM_STATE)"
xprop -id "$window" _NET_WM_WINDOW_TYPE | grep -q '_NET_WM_WINDOW_TYPE_DIALOG' ||
    fail "the window is not a dialog: $(xprop -id "$window" _NET_WM_WINDOW_TYPE)"

# Activated, the launcher gives its dialog the keyboard focus itself: there is no window manager here
# to do it, and nothing in this test focuses the window.
focused() { [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$window" ]]; }
wait_until 100 focused ||
    fail "the alert never took the keyboard focus (focus: $(xdotool getwindowfocus 2>&1), alert: $window)"

# ---- Screenshot ----

# The window can be mapped before it is painted: retake until the screen is more than one flat
# colour (the Xvfb root is black, a painted dialog has text and a button).
mkdir -p "$KIV_TEST_OUTPUT"
screenshot="$KIV_TEST_OUTPUT/RemoverAlertWindow.png"
painted() {
    import -window root "$screenshot" 2>/dev/null && (($(identify -format '%k' "$screenshot") > 16))
}
wait_until 100 painted || fail "the alert was never painted (screenshot $screenshot)"

# ---- Dismiss ----

# Typed at the focused window, as a user would: OK is the dialog's one button and default.
xdotool key Return
launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
wait_until 300 launcher_ended || fail "the launcher did not exit within 30 s of pressing Return"
launcher_status=0
wait "$launcher_pid" || launcher_status=$?
launcher_pid=""
((launcher_status == 0)) ||
    fail "the launcher exited with status $launcher_status; stderr: $(cat "$scratch/launcher.stderr")"

# With a display the alert is the window, not text on standard error.
if grep -q 'open Remove Kiv' "$scratch/launcher.stderr"; then
    fail "the alert's text went to standard error: $(cat "$scratch/launcher.stderr")"
fi
[[ ! -s "$scratch/launcher.stdout" ]] || fail "the launcher wrote to standard output"

echo "alert shown, screenshot at $screenshot, dismissed with Return, launcher exited with status 0"
