#!/usr/bin/env bash
# Drives the built program in a real X server: a copy in a temporary program directory with
# stand-in tools that record their arguments, its own settings directory, xdotool as the user.
# Usage: window.sh PATH-TO-quillfen   (run it under xvfb-run)
set -euo pipefail

program=$1
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/programs" "$work/config" "$work/images"
cp "$program" "$work/programs/quillfen"
for tool in volpull.exe volpush.exe; do
    cat > "$work/programs/$tool" <<TOOL
#!/bin/sh
printf '%s\n' "\$@" > "$work/$tool.args.part"
mv "$work/$tool.args.part" "$work/$tool.args"
echo "stand-in $tool done"
TOOL
    chmod +x "$work/programs/$tool"
done
export XDG_CONFIG_HOME=$work/config
unset QT_QPA_PLATFORM
cd "$work/images"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits for a visible window with this exact title and other than the ones given; prints it.
wait_window() {
    local title=$1 skip=${2:-} found
    for _ in $(seq 100); do
        for found in $(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null); do
            [ "$found" = "$skip" ] || { echo "$found"; return 0; }
        done
        sleep 0.1
    done
    return 1
}

size_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: //p'; }

click() {  # window x y
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.3
}

press() {  # window key...
    local window=$1
    shift
    xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    xdotool key --delay 80 "$@"
    sleep 0.3
}

echo "== A transfer from start to end"
"$work/programs/quillfen" &
pid=$!
main=$(wait_window Quillfen) || fail "the window titled Quillfen did not appear"
[ "$(size_of "$main")" = "608x416" ] || fail "the window is $(size_of "$main"), not 608x416"
# Volume 3 with the keys: the list has the focus; the first Down picks volume 1.
press "$main" Down Down Down
click "$main" 420 303                        # the name box
xdotool type --delay 50 "GAMES"
sleep 0.3
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return                          # Yes is the default
for _ in $(seq 100); do [ -f "$work/volpull.exe.args" ] && break; sleep 0.1; done
[ -f "$work/volpull.exe.args" ] || fail "the tool was not started"
expected=$(printf '%s\n' 3 "$work/images/GAMES.tidisk")
[ "$(cat "$work/volpull.exe.args")" = "$expected" ] ||
    fail "the tool got: $(cat "$work/volpull.exe.args")"
[ ! -f "$work/volpush.exe.args" ] || fail "the other tool started too"
# The tool's window stays open until Enter.
if terminal=$(xdotool search --sync --onlyvisible --class xterm 2>/dev/null | head -n 1); then
    press "$terminal" Return
fi
click "$main" 560 392                        # Exit
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "Exit ended the program with status $status"
grep -q 'File%20Type%20List%20Box=\*.tidisk' "$work/config/Quillfen/Quillfen.conf" ||
    fail "the file type was not stored"
echo "ok: volpull.exe got volume 3 and $work/images/GAMES.tidisk; Exit gave status 0"

echo "== A missing tool"
rm "$work/programs/volpush.exe"
"$work/programs/quillfen" &
pid=$!
box=$(wait_window Quillfen) || fail "no message appeared"
[ "$(size_of "$box")" != "608x416" ] || fail "the main window was shown"
sleep 0.5
for window in $(xdotool search --onlyvisible --name '^Quillfen$' 2>/dev/null); do
    [ "$(size_of "$window")" != "608x416" ] || fail "the main window was shown"
done
press "$box" Return
status=0
wait "$pid" || status=$?
[ "$status" -ne 0 ] || fail "a missing tool ended the program with status 0"
echo "ok: the message came, no main window, exit status $status"
