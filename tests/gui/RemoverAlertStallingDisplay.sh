#!/usr/bin/env bash
# Remove Kiv's alert on a display that accepts connections and then stalls: an installed launcher whose
# embedded Kiv.app is gone, started on a proxy (kiv_display_proxy) in front of a private Xvfb.
#
#  - answersTheFirstProcessOnly: the first process to connect is served, every later one is accepted
#    and never answered, as a display that answers a trial connection and stalls the next. The dialog
#    must appear on the Xvfb, shown over the connections that were answered, close on a Return, and
#    the launcher must then exit with status 0 without writing the alert to standard error.
#  - answersNobody: every connection is accepted and never answered. The launcher must give up on the
#    display by itself, write the alert's two lines to standard error and exit with status 0, well
#    within 30 s.
# In both, no process of the launcher's is left once it has exited.
#
# Needs: Xvfb, xdotool. Environment: KIV_TEST_PREFIX (where the bundles are installed),
# KIV_DISPLAY_PROXY (the proxy program).

set -euo pipefail

: "${KIV_TEST_PREFIX:?names the prefix the bundles were installed into}"
: "${KIV_DISPLAY_PROXY:?names the display proxy program}"

# shellcheck source=tests/gui/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

scratch=$(mktemp -d /tmp/kiv-remover-stall-XXXXXX)
xvfb_pid=""
proxy_pid=""
launcher_pid=""

# Every exit path, failures included, ends what was started and removes the scratch folder.
cleanup() {
    local status=$?
    end_process "$launcher_pid" KILL
    end_process "$proxy_pid" KILL
    end_process "$xvfb_pid" TERM
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
elapsed() { awk -v from="$1" -v to="$(now)" 'BEGIN { printf "%.1f", to - from }'; }

# ---- A private display, the launcher without its embedded copy ----

start_private_display

cp -a "$KIV_TEST_PREFIX/Remove Kiv.app" "$scratch/"
rm -rf "$scratch/Remove Kiv.app/Contents/Resources/Kiv.app"
launcher="$scratch/Remove Kiv.app/Contents/MacOS/Remove Kiv"
# Found by its title on the Xvfb: give this copy a display name of its own.
title="Kiv Remover On A Stalling Display"
plist="$scratch/Remove Kiv.app/Contents/Info.plist"
sed -i "s|<dict>|<dict>\n\t<key>CFBundleDisplayName</key>\n\t<string>$title</string>|" "$plist"
grep -q "<string>$title</string>" "$plist" || fail "could not give the copy a display name"

# Starts the proxy in mode $1 and the launcher on it.
start_case() {
    # Emptied first, or the last case's log would say that its proxy, now gone, is ready.
    : >"$scratch/proxy.log"
    "$KIV_DISPLAY_PROXY" "$xvfb_display" "$1" >"$scratch/proxy.log" 2>"$scratch/proxy.stderr" &
    proxy_pid=$!
    proxy_ready() { grep -q '^:[0-9][0-9]*$' "$scratch/proxy.log"; }
    wait_until 100 proxy_ready || fail "the proxy did not come up: $(cat "$scratch/proxy.stderr")"
    DISPLAY=$(head -n 1 "$scratch/proxy.log") "$launcher" >"$scratch/launcher.stdout" \
        2>"$scratch/launcher.stderr" &
    launcher_pid=$!
    started=$(now)
}

# Waits up to 30 s for the launcher to exit; it must exit with status 0, write nothing to standard
# output and leave no process of its own behind.
finish_case() {
    launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
    wait_until 300 launcher_ended ||
        fail "$1: the launcher did not exit within 30 s; stderr: $(cat "$scratch/launcher.stderr")"
    local status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=""
    ((status == 0)) || fail "$1: the launcher exited with status $status"
    [[ ! -s "$scratch/launcher.stdout" ]] || fail "$1: the launcher wrote to standard output"
    left=$(pgrep -f -x "$launcher" || true)
    [[ -z "$left" ]] || fail "$1: processes of the launcher are left: $left"
    end_process "$proxy_pid" KILL
    proxy_pid=""
}

printf 'Couldn\u2019t open Remove Kiv\nDownload a fresh copy from kiv.io/remove and try again.\n' \
    >"$scratch/alert.expected"

# ---- answersTheFirstProcessOnly ----

start_case firstProcess
window=$(DISPLAY=":$xvfb_display" timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" |
    head -n 1) ||
    fail "answersTheFirstProcessOnly: no visible window within 30 s; proxy: $(tail -n +2 "$scratch/proxy.log" | tr '\n' ' ')"
shown_after=$(elapsed "$started")
# The launcher's own process never opened the display: whoever stalled would have hung it.
grep -qx "forwarded $launcher_pid" "$scratch/proxy.log" &&
    fail "answersTheFirstProcessOnly: the launcher's own process opened the display"
focused() { [[ "$(DISPLAY=":$xvfb_display" xdotool getwindowfocus 2>/dev/null)" == "$window" ]]; }
wait_until 100 focused || fail "answersTheFirstProcessOnly: the alert never took the keyboard focus"
DISPLAY=":$xvfb_display" xdotool key Return
finish_case answersTheFirstProcessOnly
if grep -q 'open Remove Kiv' "$scratch/launcher.stderr"; then
    fail "answersTheFirstProcessOnly: the alert went to standard error although it was shown"
fi
echo "answersTheFirstProcessOnly: dialog shown after ${shown_after} s, dismissed, exit status 0"

# ---- answersNobody ----

start_case none
finish_case answersNobody
ended_after=$(elapsed "$started")
cmp -s "$scratch/launcher.stderr" "$scratch/alert.expected" ||
    fail "answersNobody: standard error is not the alert's two lines: $(cat "$scratch/launcher.stderr")"
grep -q '^held ' "$scratch/proxy.log" || fail "answersNobody: the launcher never tried the display"
echo "answersNobody: the alert on standard error, exit status 0 after ${ended_after} s"
