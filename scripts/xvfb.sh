# Sourced by the scripts that need a display: start_xvfb WORK_FOLDER [SCREEN] starts Xvfb on a
# display number it picks itself, sets xvfb_pid for the caller's clean-up and exports DISPLAY.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "${2:-1400x900x24}" -nolisten tcp 3>"$1/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
    [ -s "$1/display" ] || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$(cat "$1/display")"
}
