#!/usr/bin/env bash
# The real program under Xvfb: processor time of the idle locked window over 30 seconds, wall
# time from start until the window is mapped, and resident memory of the idle unlocked process.
# Usage: bench/shell_process_bench.sh [build/release/kelvara]
set -euo pipefail
kelvara=${1:-build/release/kelvara}
work=$(mktemp -d)
cleanup() {
    [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../scripts/xvfb.sh"
start_xvfb "$work"

cpu_seconds() {  # utime + stime of the process, in seconds
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"
}

start=$(date +%s.%N)
XDG_DATA_HOME="$work/data" "$kelvara" &
app_pid=$!
window=$(timeout 60 xdotool search --sync --name '^Orvens Kelvara v1\.4\.0$' | head -1)
mapped=$(date +%s.%N)
printf 'start until window mapped: %.0f ms\n' "$(echo "($mapped - $start) * 1000" | bc)"

sleep 2  # the first frames settle
before=$(cpu_seconds "$app_pid")
sleep 30
after=$(cpu_seconds "$app_pid")
printf 'idle locked window, 30 s: %.3f s processor time\n' "$(echo "$after - $before" | bc)"

# Create a vault through the window: the master-password field has the focus at start.
xdotool type --delay 20 "bench-passwort-123"
xdotool key Tab
xdotool type --delay 20 "bench-passwort-123"
xdotool mousemove --window "$window" 873 541 click 1
sleep 3
[ -e "$work/data/norlan/Kelvara/data/vault.klv" ] || echo "warning: vault not created (button not hit)"
xdotool mousemove --window "$window" 5 5
sleep 5
printf 'idle unlocked process: %s\n' "$(grep -E '^VmRSS' "/proc/$app_pid/status" | tr -s ' ')"
before=$(cpu_seconds "$app_pid")
sleep 10
after=$(cpu_seconds "$app_pid")
printf 'idle unlocked window, 10 s: %.3f s processor time\n' \
    "$(echo "$after - $before" | bc)"
