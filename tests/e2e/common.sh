# Sourced by the end-to-end tests: a copy of the program in a temporary program directory,
# with stand-in tools that record their arguments, its own settings directory, and helpers
# that act as the user through xdotool. Run under xvfb-run.
# Sets: program (the copy), work (the temporary directory), images (the working directory).

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

setup_program() {  # PATH-TO-quillfen
    work=$(mktemp -d)
    trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
    mkdir -p "$work/programs" "$work/config" "$work/images"
    program=$work/programs/quillfen
    cp "$1" "$program"
    # The catalogue that the window reads in the background comes from the real tool, built
    # beside the program; the stand-ins record the copies alone.
    real_volpull=$(dirname "$1")/volpull.exe
    [ -x "$real_volpull" ] || fail "no volpull.exe beside $1"
    for tool in volpull.exe volpush.exe; do
        cat > "$work/programs/$tool" <<TOOL
#!/bin/sh
case "\${1:-}" in --list-volumes*) exec "$real_volpull" "\$@" ;; esac
printf '%s\n' "\$@" > "$work/$tool.args.part"
mv "$work/$tool.args.part" "$work/$tool.args"
echo "stand-in $tool done"
TOOL
        chmod +x "$work/programs/$tool"
    done
    images=$work/images
    export XDG_CONFIG_HOME=$work/config
    unset QT_QPA_PLATFORM
    cd "$images"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A card image of eight volumes of 400 KiB whose first bytes are known: the disks GAMES and
# UTILS (protected), an empty volume, random bytes, a disk whose name has an escape byte, then
# disks named like states of a volume: "(empty)", blanks alone and "(no name)".
make_card() {  # FILE
    /usr/bin/python3 - "$1" <<'PY'
import os, sys
def disk(name, sectors, protection, used):
    head = name.ljust(10, b" ") + bytes([sectors >> 8, sectors & 255, 9]) + b"DSK" + protection
    bitmap = bytearray(200)
    for unit in range(used):
        bitmap[unit // 8] |= 1 << (unit % 8)
    return head + bytes(56 - len(head)) + bytes(bitmap)
size = 409600
volumes = [disk(b"GAMES", 1440, b" ", 360), b"\xe5" * 256, disk(b"UTILS", 1440, b"P", 1422),
           b"x" * 256, disk(b"LAST\x1b", 1600, b" ", 2), disk(b"(empty)", 1440, b" ", 2),
           disk(b"", 1440, b" ", 2), disk(b"(no name)", 1440, b" ", 2)]
with open(sys.argv[1], "wb") as card:
    for head in volumes:
        card.write(head + head[-1:] * (size - len(head)))
PY
}

# Waits, ten seconds or the tenths given, for a visible window with this exact title and
# other than the one given; prints it.
wait_window() {  # title [other [tenths]]
    local title=$1 skip=${2:-} found
    for _ in $(seq "${3:-100}"); do
        for found in $(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null); do
            [ "$found" = "$skip" ] || { echo "$found"; return 0; }
        done
        sleep 0.1
    done
    return 1
}

# Waits, five seconds, until this window is no longer shown.
wait_gone() {  # window
    for _ in $(seq 50); do
        xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1" || return 0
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

typed() {  # window text
    xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
    xdotool type --delay 50 "$2"
    sleep 0.3
}

# Records the size of every window mapped from now until stop_recording_maps, which sets
# `mapped` to them, one a line. Not for a subshell: the recorder is a job of this shell.
record_maps() {
    rm -f "$work/maps.in" "$work/maps.out"
    mkfifo "$work/maps.in"
    /usr/bin/python3 "$e2e_dir/mapped.py" < "$work/maps.in" > "$work/maps.out" 2> "$work/maps.err" &
    maps_pid=$!
    exec {maps_in}> "$work/maps.in"
    for _ in $(seq 100); do
        [ -s "$work/maps.out" ] && break
        sleep 0.1
    done
    [ "$(head -n 1 "$work/maps.out")" = ready ] || fail "cannot watch the display"
}

stop_recording_maps() {
    exec {maps_in}>&-
    wait "$maps_pid" || fail "the watch on the display failed: $(cat "$work/maps.err")"
    mapped=$(tail -n +2 "$work/maps.out")
}

# Waits for a stand-in tool to record its arguments and prints them, one a line.
tool_arguments() {  # tool
    for _ in $(seq 100); do
        [ -f "$work/$1.args" ] && break
        sleep 0.1
    done
    [ -f "$work/$1.args" ] || return 1
    cat "$work/$1.args"
}

# The tool's terminal stays open until Enter.
close_terminal() {
    local terminal
    if terminal=$(xdotool search --sync --onlyvisible --class xterm 2>/dev/null | head -n 1); then
        press "$terminal" Return
    fi
}

stored() {  # key as in the settings file, e.g. CF%20Volume%20Limit
    sed -n "s/^$1=//p" "$XDG_CONFIG_HOME/Quillfen/Quillfen.conf" 2>/dev/null
}

# Waits until the settings file holds this value for the key.
wait_stored() {  # key value
    for _ in $(seq 50); do
        [ "$(stored "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    return 1
}
