#!/usr/bin/env bash
# The real program under Xvfb: its window has the right title and size, and closing it ends
# the process with status 0; so does each signal to end (logout, shutdown, kill), which leaves
# nothing behind in the runtime folder. Without an EGL driver the window still opens.
set -euo pipefail
kelvara=$1
close_window=$2

work=$(mktemp -d)
cleanup() {
    [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../../scripts/xvfb.sh"
start_xvfb "$work"

# Mesa's software driver keeps a few blocks until exit and is unloaded before the leak check
# runs, so its frames cannot be named in a suppression; leaks of our own code are checked by
# the unit and UI tests.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_DATA_HOME="$work/data" "$kelvara" >"$work/out" 2>&1 &
app_pid=$!

window=$(timeout 60 xdotool search --sync --name '^Orvens Kelvara v1\.4\.0$' | head -1)
[ -n "$window" ] || { echo "no window"; cat "$work/out"; exit 1; }
title=$(xdotool getwindowname "$window")
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
echo "window $window: \"$title\" $geometry"
[ "$title" = "Orvens Kelvara v1.4.0" ] || { echo "wrong title"; exit 1; }
[ "$geometry" = "1240x780" ] || { echo "wrong size"; exit 1; }

"$close_window" "$window"
status=0
timeout 30 tail --pid="$app_pid" -f /dev/null || { echo "did not exit after close"; exit 1; }
wait "$app_pid" || status=$?
app_pid=
cat "$work/out"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
# Nothing was created: the window opened on the creation page.
[ ! -e "$work/data/norlan/Kelvara/data/vault.klv" ] || { echo "a vault file appeared"; exit 1; }

# Without an EGL driver for X11 the window comes through GLX: no EGL vendor is found here.
__EGL_VENDOR_LIBRARY_FILENAMES="$work/no-egl-vendor.json" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    XDG_DATA_HOME="$work/data" "$kelvara" >"$work/out" 2>&1 &
app_pid=$!
window=$(timeout 60 xdotool search --sync --name '^Orvens Kelvara v1\.4\.0$' | head -1)
[ -n "$window" ] || { echo "no window without EGL"; cat "$work/out"; exit 1; }
"$close_window" "$window"
timeout 30 tail --pid="$app_pid" -f /dev/null || { echo "did not exit after close without EGL"; exit 1; }
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { echo "exit status $status without EGL"; cat "$work/out"; exit 1; }
echo "without EGL: window opened"

for signal in TERM INT HUP; do
    mkdir -m 0700 "$work/run-$signal"
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_DATA_HOME="$work/data" \
        XDG_RUNTIME_DIR="$work/run-$signal" "$kelvara" >"$work/out" 2>&1 &
    app_pid=$!
    window=$(timeout 60 xdotool search --sync --name '^Orvens Kelvara v1\.4\.0$' | head -1)
    [ -n "$window" ] || { echo "no window"; cat "$work/out"; exit 1; }
    kill -s "$signal" "$app_pid"
    timeout 30 tail --pid="$app_pid" -f /dev/null || { echo "did not exit after SIG$signal"; exit 1; }
    status=0
    wait "$app_pid" || status=$?
    app_pid=
    cat "$work/out"
    [ "$status" -eq 0 ] || { echo "exit status $status after SIG$signal"; exit 1; }
    [ -z "$(ls -A "$work/run-$signal")" ] || { echo "left behind after SIG$signal:"; ls -A "$work/run-$signal"; exit 1; }
    echo "SIG$signal: ended with status 0"
done
echo "ok"
