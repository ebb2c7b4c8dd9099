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
check() {  # what-it-tried env-assignment... [-- argument...]
    local tried=$1 output status=0 assignments=() arguments=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do assignments+=("$1"); shift; done
    [ $# -eq 0 ] || { shift; arguments=("$@"); }
    output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" \
        "${assignments[@]}" timeout 60 "$program" "${arguments[@]}" 2>&1 </dev/null) || status=$?
    if [ "$status" -ne 1 ] || [ "$(printf '%s\n' "$output" | wc -l)" -ne 1 ] ||
        [[ "$output" != "quillfen: no display to open the window on ($tried);"* ]]; then
        echo "FAIL: with $* the program gave status $status and:" >&2
        printf '%s\n' "$output" >&2
        failures=$((failures + 1))
    else
        echo "ok: ${assignments[*]} ${arguments[*]}: $output"
    fi
}

check "DISPLAY is not set"
check "could not open DISPLAY=:$free_display" DISPLAY=":$free_display"
check "could not open QT_QPA_PLATFORM=wayland" QT_QPA_PLATFORM=wayland
check "could not open WAYLAND_DISPLAY=wayland-quillfen-none" WAYLAND_DISPLAY=wayland-quillfen-none
check "could not open QT_QPA_PLATFORM=xcb, DISPLAY=:$free_display" QT_QPA_PLATFORM=xcb \
    DISPLAY=":$free_display"
# --help and --version answer without any display, whatever else is given; with a display that
# cannot be opened they still answer, without trying it.
answers() {  # expected-first-line argument...
    local expected=$1 output status=0
    shift
    for display in "" ":$free_display"; do
        output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ${display:+DISPLAY=$display} \
            timeout 60 "$program" "$@" 2>&1 </dev/null) || status=$?
        if [ "$status" -ne 0 ] || [ "$(printf '%s\n' "$output" | head -n 1)" != "$expected" ]; then
            echo "FAIL: quillfen $* (DISPLAY=$display) gave status $status and:" >&2
            printf '%s\n' "$output" >&2
            failures=$((failures + 1))
        else
            echo "ok: quillfen $* (DISPLAY=$display): $(printf '%s\n' "$output" | head -n 1)"
        fi
    done
}
version_line=$("$program" --version 2>&1 | head -n 1) || true
[[ $version_line =~ ^quillfen\ \(Quillfen\)\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || {
    echo "FAIL: quillfen --version gave '$version_line'" >&2
    failures=$((failures + 1))
}
answers "$version_line" --version
answers "Usage: quillfen [QT-OPTION...]" --help
answers "Usage: quillfen [QT-OPTION...]" -platform offscreen --help
answers "$version_line" --version --help
# The command it suggests runs when pasted, from a directory whose name has a space too.
mkdir "$runtime/a dir"
ln -s "$(readlink -f "$program")" "$runtime/a dir/quillfen"
output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$runtime/a dir/quillfen" 2>&1) || true
if [[ $output != *"xvfb-run -a '$runtime/a dir/quillfen' "* ]]; then
    echo "FAIL: started from a directory with a space, the program said: $output" >&2
    failures=$((failures + 1))
fi
# Qt's own options are still Qt's.
check "could not open -platform wayland" -- -platform wayland
[ "$failures" -eq 0 ] || exit 1
exec bash "$(dirname "$0")/wayland.sh" "$program"
