#!/usr/bin/env bash
# The first drawn frame and the idle memory of the window against KeePassXC's, on one Xvfb in the
# same run: each round starts both programs anew with a fresh HOME, alternating who goes first,
# and first_frame_probe reports the time from the start until the window is mapped and until its
# content is first drawn, and the resident memory after 5 seconds of idling. Medians over the
# rounds; ratio = ours / KeePassXC's (below 1: ours is faster or smaller).
# Usage: bench/first_frame_bench.sh [kelvara] [first_frame_probe] [rounds]
set -euo pipefail
kelvara=${1:-build/release/kelvara}
probe=${2:-build/release/bench/first_frame_probe}
rounds=${3:-11}
command -v keepassxc >/dev/null || { echo "keepassxc is not installed" >&2; exit 1; }
work=$(mktemp -d)
cleanup() {
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../scripts/xvfb.sh"
start_xvfb "$work"

run() {  # name title command...: appends "mapped drawn memory" to $work/name
    local name=$1 title=$2 home
    shift 2
    home=$(mktemp -d "$work/home.XXXXXX")
    HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
        "$probe" "$title" 5 -- "$@" >>"$work/$name"
    rm -rf "$home"
}

for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        run ours "Orvens Kelvara" "$kelvara"
        run peer "KeePassXC" keepassxc
    else
        run peer "KeePassXC" keepassxc
        run ours "Orvens Kelvara" "$kelvara"
    fi
done

median() {  # column file
    cut -d' ' -f"$1" "$2" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
for column in 1 2 3; do
    ours=$(median "$column" "$work/ours")
    peer=$(median "$column" "$work/peer")
    case $column in
        1) what="window mapped (ms)" ;;
        2) what="first drawn frame (ms)" ;;
        3) what="idle memory (KiB)" ;;
    esac
    printf '%-24s ours %8s  KeePassXC %8s  ratio %s\n' "$what" "$ours" "$peer" "$(echo "scale=2; $ours / $peer" | bc)"
done
