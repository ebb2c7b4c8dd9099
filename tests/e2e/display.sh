#!/usr/bin/env bash
# Every way of not getting a display ends with the program's own message and status 1; then
# the window on a Wayland display that works (wayland.sh).
# Usage: display.sh PATH-TO-quillfen
set -euo pipefail
program=$1
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"

# An X display number with no server behind it.
free_display=32767
while [ -e "/tmp/.X11-unix/X$free_display" ]; do free_display=$((free_display - 1)); done

failures=0
check() {  # what-it-tried env-assignment...
    local tried=$1 output status=0
    shift
    output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" \
        "$@" timeout 60 "$program" 2>&1 </dev/null) || status=$?
    if [ "$status" -ne 1 ] || [ "$(printf '%s\n' "$output" | wc -l)" -ne 1 ] ||
        [[ "$output" != "quillfen: no display to open the window on ($tried);"* ]]; then
        echo "FAIL: with $* the program gave status $status and:" >&2
        printf '%s\n' "$output" >&2
        failures=$((failures + 1))
    else
        echo "ok: $*: $output"
    fi
}

check "DISPLAY is not set"
check "could not open DISPLAY=:$free_display" DISPLAY=":$free_display"
check "could not open QT_QPA_PLATFORM=wayland" QT_QPA_PLATFORM=wayland
check "could not open WAYLAND_DISPLAY=wayland-quillfen-none" WAYLAND_DISPLAY=wayland-quillfen-none
check "could not open QT_QPA_PLATFORM=xcb, DISPLAY=:$free_display" QT_QPA_PLATFORM=xcb \
    DISPLAY=":$free_display"
[ "$failures" -eq 0 ] || exit 1
exec bash "$(dirname "$0")/wayland.sh" "$program"
