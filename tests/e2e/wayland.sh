#!/usr/bin/env bash
# The window on Wayland: weston, drawing in a window of a virtual X server, with a private
# session bus for AT-SPI; wayland.py reads the window and types into weston. The program gets
# no DISPLAY, only weston's socket. Usage: wayland.sh PATH-TO-quillfen
# Exits 77 when weston, xvfb-run, xdotool or the AT-SPI client is missing, but in CI, where
# that is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1

missing=()
for command in weston xvfb-run xdotool xwininfo dbus-run-session; do
    command -v "$command" > /dev/null || missing+=("$command")
done
/usr/bin/python3 -c 'import pyatspi' 2> /dev/null || missing+=(python3-pyatspi)
if [ ${#missing[@]} -gt 0 ]; then
    echo "missing for the Wayland cases: ${missing[*]} (scripts/install-deps test installs them)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

if [ -z "${QUILLFEN_IN_WESTON:-}" ]; then
    exec env QUILLFEN_IN_WESTON=1 xvfb-run -a -s "-noreset -screen 0 1024x768x24 -dpi 96" \
        dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
cleanup() {
    kill "${weston:-}" 2> /dev/null || true
    wait "${weston:-}" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/programs" "$work/config" "$work/images" "$work/foot" "$work/failing-foot" \
    "$work/no-terminal"
cp "$program" "$work/programs/quillfen"
for tool in volpull.exe volpush.exe; do
    cat > "$work/programs/$tool" <<TOOL
#!/bin/sh
printf '%s\n' "\$@" > "$work/$tool.args.part"
/bin/mv "$work/$tool.args.part" "$work/$tool.args"
TOOL
    chmod +x "$work/programs/$tool"
done
# The machine's choice of terminal in each PATH is xterm, which needs an X display. Beside it,
# a foot that runs the command, one that cannot start, or none.
for bin in foot failing-foot no-terminal; do
    printf '#!/bin/sh\n: > "%s/xterm-ran"\nexit 1\n' "$work" > "$work/$bin/xterm"
    chmod +x "$work/$bin/xterm"
    ln -s xterm "$work/$bin/x-terminal-emulator"
done
cat > "$work/foot/foot" <<'FOOT'
#!/bin/sh
shift                                   # --title=...
exec "$@" < /dev/null > /dev/null
FOOT
printf '#!/bin/sh\necho "foot: failed to connect to the Wayland server" >&2\nexit 1\n' \
    > "$work/failing-foot/foot"
chmod +x "$work/foot/foot" "$work/failing-foot/foot"

weston --backend=x11-backend.so --socket=wayland-quillfen --width=1000 --height=740 \
    --idle-time=0 > "$work/weston.log" 2>&1 &
weston=$!
for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/wayland-quillfen" ] && break
    sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/wayland-quillfen" ] || {
    echo "FAIL: weston did not start: $(cat "$work/weston.log")" >&2
    exit 1
}
status=0
WAYLAND_DISPLAY=wayland-quillfen /usr/bin/python3 "$here/wayland.py" "$work/programs/quillfen" \
    "$work" || status=$?
if [ -e "$work/xterm-ran" ]; then
    echo "FAIL: xterm was started without an X display" >&2
    status=1
fi
exit "$status"
