# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154,SC2317 # scratch comes from, xvfb_* go to the sourcing script
# What the real-window tests share: failing, ending what they started, waiting for a condition and a
# private Xvfb display. Sourced; the sourcing script sets `scratch` (its scratch folder) first and
# keeps its own clean-up, which calls end_process for what it started.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Ends one process started here, if it still runs, and reaps it.
end_process() {
    local pid=$1 signal=$2
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill "-$signal" "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
}

# Waits until "$@" succeeds, for at most $1 tenths of a second.
wait_until() {
    local tenths=$1
    shift
    local i
    for ((i = 0; i < tenths; i++)); do
        if "$@"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Starts a private Xvfb without a window manager and sets xvfb_pid and xvfb_display (its number).
# -displayfd: Xvfb picks a free display number itself and writes it once it accepts clients. GTK is
# kept on X11 and away from the accessibility bus.
start_private_display() {
    # Emptied first: the background shell opens the file only when it gets round to it, and till then
    # a file left by an earlier display would give that display's number.
    : >"$scratch/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
    xvfb_pid=$!
    display_ready() { grep -q '^[0-9][0-9]*$' "$scratch/display"; }
    wait_until 300 display_ready || fail "Xvfb did not come up: $(cat "$scratch/xvfb.log")"
    xvfb_display=$(head -n 1 "$scratch/display")
    # Xvfb writes its number once it listens; a loaded machine has been seen to refuse the first
    # client after that all the same, so the display is asked until it answers.
    display_answers() { xdpyinfo -display ":$xvfb_display" >/dev/null 2>&1; }
    wait_until 100 display_answers || fail "Xvfb :$xvfb_display does not answer: $(cat "$scratch/xvfb.log")"
    unset WAYLAND_DISPLAY
    export GDK_BACKEND=x11 NO_AT_BRIDGE=1
}
