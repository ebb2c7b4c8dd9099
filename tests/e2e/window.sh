#!/usr/bin/env bash
# Drives the built program in a real X server as a user would, with the keyboard and the mouse.
# Usage: window.sh PATH-TO-quillfen   (run it under xvfb-run)
set -euo pipefail
source "$(dirname "$0")/common.sh"
setup_program "$1"

# Sends the window the request that its frame's close button sends.
close_by_frame() {  # window
    /usr/bin/python3 - "$1" <<'PY'
import sys
from Xlib import X, display, protocol
screen = display.Display()
window = screen.create_resource_object("window", int(sys.argv[1]))
protocols = screen.intern_atom("WM_PROTOCOLS")
delete = screen.intern_atom("WM_DELETE_WINDOW")
window.send_event(protocol.event.ClientMessage(
    window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
screen.flush()
PY
}

start() {
    "$program" &
    pid=$!
    main=$(wait_window Quillfen) || fail "the window titled Quillfen did not appear"
}

# Presses the focused copy button, answers Yes and prints the tool's arguments.
copy_and_confirm() {  # tool
    rm -f "$work/$1.args"
    press "$main" space
    local box
    box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
    press "$box" Return                      # Yes is the default
    tool_arguments "$1" || fail "$1 was not started"
    close_terminal
}

echo "== A transfer from start to end"
start
[ "$(size_of "$main")" = "608x416" ] || fail "the window is $(size_of "$main"), not 608x416"
# The window's icon in the sizes a desktop shows, each from a PNG of the program's own: no
# SVG icon engine was loaded to draw it.
icon_sizes=$(xprop -id "$main" -notype 32c _NET_WM_ICON |
    python3 -c 'import sys
v = [int(x) for x in sys.stdin.read().split("=", 1)[1].replace(",", " ").split()]
i = 0
while i + 1 < len(v):
    print("%dx%d" % (v[i], v[i + 1])); i += 2 + v[i] * v[i + 1]' | sort -n | tr '\n' ' ')
[ "$icon_sizes" = "16x16 24x24 32x32 48x48 64x64 " ] ||
    fail "the window's icon comes in the sizes '$icon_sizes'"
! grep -q 'iconengines/' "/proc/$pid/maps" || fail "an icon engine plugin was loaded: $(grep iconengines "/proc/$pid/maps")"
# Volume 3 with the keys: the list has the focus; the first Down picks volume 1.
press "$main" Down Down Down
click "$main" 420 303                        # the name box
typed "$main" GAMES
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
got=$(tool_arguments volpull.exe) || fail "the tool was not started"
[ "$got" = "$(printf '%s\n' 3 "$images/GAMES.tidisk")" ] || fail "volpull.exe got: $got"
[ ! -f "$work/volpush.exe.args" ] || fail "the other tool started too"
wait_window "volpull.exe: volume 3 to GAMES.tidisk" > /dev/null ||
    fail "no terminal window is titled after the tool, the volume and the file"
close_terminal
click "$main" 560 392                        # Exit
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "Exit ended the program with status $status"
wait_stored File%20Type%20List%20Box "*.tidisk" || fail "the file type was not stored"
echo "ok: volpull.exe got volume 3 and $images/GAMES.tidisk; Exit gave status 0"

echo "== Typed texts in the combos choose nothing; Tab goes round keeping the volume"
start
press "$main" Down Down Down Down Down       # volume 5
press "$main" Tab Tab Tab Tab                # the name box
typed "$main" DISK
press "$main" Tab ctrl+a                     # the file type
typed "$main" '*.dsk'
press "$main" Return Tab Tab Tab ctrl+a      # on past both copy buttons to the limit
typed "$main" 50
press "$main" Return Tab                     # on to Exit
# Exit, Refresh List, and once round to Copy Disk to CF Volume.
press "$main" Tab Tab Tab Tab Tab Tab Tab Tab Tab
got=$(copy_and_confirm volpush.exe)
[ "$got" = "$(printf '%s\n' "$images/DISK.tidisk" 5)" ] || fail "volpush.exe got: $got"
# The copy came after the Returns and the Tabs: had they chosen, it would be stored by now.
[ -z "$(stored CF%20Volume%20Limit)" ] || fail "a typed limit was stored"
[ "$(stored File%20Type%20List%20Box)" = "*.tidisk" ] || fail "a typed file type was stored"
echo "ok: volpush.exe got $images/DISK.tidisk and volume 5"

echo "== The arrow keys choose, counting from the text the field shows"
press "$main" Tab Up                         # the limit field shows 50: Up chooses 49
wait_stored CF%20Volume%20Limit 49 || fail "Up from 50 stored $(stored CF%20Volume%20Limit)"
press "$main" Tab Tab Tab Tab Tab Tab Tab Tab Down  # the type field shows *.dsk
wait_stored File%20Type%20List%20Box "All files" ||
    fail "Down from *.dsk stored $(stored File%20Type%20List%20Box)"
press "$main" shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab End  # the last volume
press "$main" Tab Tab Tab Tab Tab Tab Tab    # Copy Disk to CF Volume
got=$(copy_and_confirm volpush.exe)
[ "$got" = "$(printf '%s\n' "$images/DISK" 49)" ] || fail "volpush.exe got: $got"
echo "ok: Up from 50 gave 49 volumes, Down from *.dsk gave All files; volpush.exe got DISK, 49"

echo "== Closing the window by its frame"
cp -p "$XDG_CONFIG_HOME/Quillfen/Quillfen.conf" "$work/before.conf"
close_by_frame "$main"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "closing the window ended the program with status $status"
cmp -s "$work/before.conf" "$XDG_CONFIG_HOME/Quillfen/Quillfen.conf" ||
    fail "closing the window changed the settings"
[ "$(stat -c %Y.%y "$work/before.conf")" = "$(stat -c %Y.%y "$XDG_CONFIG_HOME/Quillfen/Quillfen.conf")" ] ||
    fail "closing the window wrote the settings file"
echo "ok: status 0, the settings file untouched"

echo "== A larger desktop font, set with qt6ct: the window grows, within the screen"
mkdir -p "$XDG_CONFIG_HOME/qt6ct"
smaller=608x416
for points in 14 20; do
    printf '[Fonts]\ngeneral="DejaVu Sans,%s,-1,5,400,0,0,0,0,0,0,0,0,0,0,1"\n' "$points" \
        > "$XDG_CONFIG_HOME/qt6ct/qt6ct.conf"
    QT_QPA_PLATFORMTHEME=qt6ct "$program" &
    pid=$!
    main=$(wait_window Quillfen) || fail "the window titled Quillfen did not appear"
    size=$(size_of "$main")
    width=${size%x*} height=${size#*x}
    read -r screen_width screen_height < <(xdotool getdisplaygeometry)
    [ "$width" -gt "${smaller%x*}" ] && [ "$height" -gt "${smaller#*x}" ] ||
        fail "at $points pt the window is $size, not larger than $smaller"
    [ "$width" -le "$screen_width" ] && [ "$height" -le "$screen_height" ] ||
        fail "at $points pt the window is $size, larger than the screen"
    # The layout grows as a whole: 608 by 416, give or take the rounding of a pixel.
    [ $((width * 416 - height * 608)) -le 608 ] && [ $((height * 608 - width * 416)) -le 608 ] ||
        fail "at $points pt the window is $size, not in the proportions of 608 by 416"
    # The places and the focus order are the same: a copy by the keys alone.
    press "$main" Down Down Tab Tab Tab Tab  # volume 2, then the name box
    typed "$main" BIG
    press "$main" Tab Tab Tab                # Copy Disk to CF Volume
    got=$(copy_and_confirm volpush.exe)
    [ "$got" = "$(printf '%s\n' "$images/BIG" 2)" ] || fail "at $points pt volpush.exe got: $got"
    press "$main" Tab Tab                    # Exit
    press "$main" space
    wait "$pid" || fail "Exit ended the program with status $?"
    echo "ok: at $points pt the window is $size; volpush.exe got $images/BIG and volume 2"
    smaller=$size
done
rm -r "$XDG_CONFIG_HOME/qt6ct"

echo "== A scale factor of 2 on a 1024 by 768 screen: the window stays on it"
QT_SCALE_FACTOR=2 "$program" &
pid=$!
main=$(wait_window Quillfen) || fail "the window titled Quillfen did not appear"
size=$(size_of "$main")
width=${size%x*} height=${size#*x}
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
[ "$width" -le "$screen_width" ] && [ "$height" -le "$screen_height" ] ||
    fail "at scale factor 2 the window is $size, larger than the screen"
press "$main" Down Down Tab Tab Tab Tab      # volume 2, then the name box
typed "$main" TWICE
press "$main" Tab Tab Tab                    # Copy Disk to CF Volume
got=$(copy_and_confirm volpush.exe)
[ "$got" = "$(printf '%s\n' "$images/TWICE" 2)" ] || fail "at scale factor 2 volpush.exe got: $got"
press "$main" Tab Tab space                  # Exit
wait "$pid" || fail "Exit ended the program with status $?"
echo "ok: at scale factor 2 the window is $size; volpush.exe got $images/TWICE and volume 2"

echo "== Names that are not UTF-8 are the bytes they are"
odd=$images/$'bad\xff\xfe'bytes
mkdir "$odd"
touch "$odd/"$'name\xe9.tidisk' "$odd/"$'name\xe8.tidisk'
printf '%s\n' "$odd/"$'name\xe9.tidisk' 2 > "$work/expected.args"
for run in first again; do
    start
    press "$main" Down Down                  # volume 2
    press "$main" Tab Tab                    # Look in
    if [ "$run" = first ]; then
        press "$main" Down Return            # open the directory below
    fi
    press "$main" Tab Down Down              # the second file of the list
    press "$main" Tab Tab Tab Tab            # Copy Disk to CF Volume
    copy_and_confirm volpush.exe > /dev/null
    cmp -s "$work/volpush.exe.args" "$work/expected.args" ||
        fail "volpush.exe got, in the $run run: $(od -c "$work/volpush.exe.args")"
    click "$main" 560 392                    # Exit
    wait "$pid" || fail "Exit ended the program with status $?"
done
[ "$(stored Directory%20List%20Box)" = "$images/bad\\\\xff\\\\xfebytes" ] ||
    fail "the directory was stored as $(stored Directory%20List%20Box)"
echo "ok: volpush.exe got the exact bytes, also after a new start in the stored directory"

# Prints the size of each tooltip window on the screen, one a line.
tooltips() {
    /usr/bin/python3 - <<'PY'
from Xlib import X, display
screen = display.Display()
kind = screen.intern_atom("_NET_WM_WINDOW_TYPE")
tooltip = screen.intern_atom("_NET_WM_WINDOW_TYPE_TOOLTIP")
for window in screen.screen().root.query_tree().children:
    attributes = window.get_attributes()
    types = window.get_full_property(kind, X.AnyPropertyType)
    if attributes.map_state == X.IsViewable and types and tooltip in types.value:
        geometry = window.get_geometry()
        print("%dx%d" % (geometry.width, geometry.height))
PY
}

# Rests the pointer on an entry of the volume list and prints the tooltips that appear.
tooltip_of_row() {  # window row (from 1)
    # Qt shows tooltips in the active window.
    xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
    xdotool mousemove --window "$1" 400 300
    sleep 0.5
    # The list's rows start at 26; each is about 13 pixels high in its font at 96 DPI.
    xdotool mousemove --window "$1" 20 $((26 + 13 * ($2 - 1) + 6))
    sleep 1.5
    tooltips
}

echo "== What each volume holds, read from a card that opens without a question"
make_card "$work/card.img"
export QUILLFEN_CARD=$work/card.img
start
shown=""
for _ in $(seq 50); do
    shown=$(tooltip_of_row "$main" 1)
    [ -n "$shown" ] && break
done
[ -n "$shown" ] || fail "no tooltip on volume 1 of a card that needs no question"
empty=$(tooltip_of_row "$main" 9)
[ -z "$empty" ] || fail "volume 9, which the card does not have, shows a tooltip ($empty)"
# Chosen by the keys, with the pointer elsewhere, a volume shows its tooltip all the same.
xdotool mousemove --window "$main" 400 300
for _ in $(seq 20); do [ -z "$(tooltips)" ] && break; sleep 0.1; done
[ -z "$(tooltips)" ] || fail "a tooltip stays up away from the list: $(tooltips)"
press "$main" Down Down
by_keys=""
for _ in $(seq 20); do
    by_keys=$(tooltips)
    [ -n "$by_keys" ] && break
    sleep 0.1
done
[ -n "$by_keys" ] || fail "volume 2, chosen by the keys, shows no tooltip"
# The entries and the copies are as before.
click "$main" 560 392                        # Exit
wait "$pid" || fail "Exit ended the program with status $?"
start
press "$main" Down Down Down                 # volume 3
click "$main" 420 303                        # the name box
typed "$main" GAMES
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
got=$(tool_arguments volpull.exe) || fail "the tool was not started"
# The volume as the entry shows it, the bare number; the file as the stored type makes it.
[ "$(head -n 1 <<< "$got")" = 3 ] || fail "volpull.exe got: $got"
close_terminal
click "$main" 560 392                        # Exit
wait "$pid" || fail "Exit ended the program with status $?"
echo "ok: a tooltip on volume 1 ($shown), on volume 2 by the keys ($by_keys), none past the card;" \
    "volpull.exe got 3 as before"

echo "== A card that would need a question: no names, no terminal, nothing that asks"
unset QUILLFEN_CARD
rm -f "$work/volpull.exe.args"
record_maps
start
for row in 1 2 3; do
    [ -z "$(tooltip_of_row "$main" "$row")" ] || fail "volume $row shows a tooltip without a card"
done
click "$main" 560 392                        # Exit
wait "$pid" || fail "Exit ended the program with status $?"
stop_recording_maps
[ "$(grep -cv '^1x1$' <<< "$mapped" || true)" -le 1 ] || fail "windows other than the main one were mapped: $mapped"
[ ! -f "$work/volpull.exe.args" ] || fail "a copy was started"
echo "ok: no tooltip, and no window but the main one"

# A stand-in pull tool whose listing reads slowly, as a card served at one read a second does,
# until it is told to end; it records each listing's start and end. Its copies record how many
# listings were alive when they started.
cat > "$work/slow-volpull.exe" <<'TOOL'
#!/bin/sh
alive() {
    count=0
    [ -f "$STANDIN_WORK/listings.started" ] || { echo 0; return; }
    while read -r listing; do
        state=$(cut -d ' ' -f 3 "/proc/$listing/stat" 2>/dev/null) || continue
        [ -n "$state" ] && [ "$state" != Z ] && count=$((count + 1))
    done < "$STANDIN_WORK/listings.started"
    echo "$count"
}
case "${1:-}" in
--list-volumes*)
    echo $$ >> "$STANDIN_WORK/listings.started"
    trap 'echo $$ >> "$STANDIN_WORK/listings.ended"; exit 143' TERM
    i=0
    while [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
    printf '1\tdisk\tSLOW\t1\t360\t\n'
    exit 0 ;;
--alive) alive; exit 0 ;;
esac
alive > "$STANDIN_WORK/alive-at-copy"
printf '%s\n' "$@" > "$STANDIN_WORK/volpull.exe.args.part"
mv "$STANDIN_WORK/volpull.exe.args.part" "$STANDIN_WORK/volpull.exe.args"
TOOL
chmod +x "$work/slow-volpull.exe"
cp -p "$work/programs/volpull.exe" "$work/quick-volpull.exe"
cp -p "$work/slow-volpull.exe" "$work/programs/volpull.exe"
export STANDIN_WORK=$work
listings_alive() { "$work/slow-volpull.exe" --alive; }
listings_started() { [ -f "$work/listings.started" ] && wc -l < "$work/listings.started" || echo 0; }
wait_listings_started() {  # count
    for _ in $(seq 100); do
        [ "$(listings_started)" -ge "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

echo "== Refresh eight times, then Exit: one listing at a time, none left"
rm -f "$work"/listings.*
start
wait_listings_started 1 || fail "the window started no listing"
( while :; do listings_alive >> "$work/alive.samples"; sleep 0.05; done ) &
sampler=$!
for _ in 1 2 3 4 5 6 7 8; do
    click "$main" 556 38                     # Refresh List
done
click "$main" 560 392                        # Exit, during the last listing
wait "$pid" || fail "Exit ended the program with status $?"
left=1
for _ in $(seq 10); do
    left=$(listings_alive)
    [ "$left" -eq 0 ] && break
    sleep 0.1
done
kill "$sampler"
wait "$sampler" 2>/dev/null || true
most=$(sort -n "$work/alive.samples" | tail -n 1)
[ "$most" -le 1 ] || fail "$most listings were alive at once"
[ "$left" -eq 0 ] || fail "$left listings were left running after Exit"
started=$(listings_started)
[ "$started" -ge 2 ] || fail "Refresh started no new listing"
echo "ok: $started listings over eight clicks, at most $most alive in $(wc -l < "$work/alive.samples") samples; none a second after Exit"

echo "== A copy right after the start does not wait for the window's listing"
rm -f "$work"/listings.* "$work/alive-at-copy"
start
wait_listings_started 1 || fail "the window started no listing"
press "$main" Down                           # volume 1
click "$main" 420 303                        # the name box
typed "$main" QUICK
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
tool_arguments volpull.exe > /dev/null || fail "the copy was not started"
[ "$(cat "$work/alive-at-copy")" = 0 ] ||
    fail "$(cat "$work/alive-at-copy") listings were alive when the copy started"
close_terminal
click "$main" 560 392                        # Exit
wait "$pid" || fail "Exit ended the program with status $?"
echo "ok: the listing had ended when the copy started"

echo "== The program directory renamed and another put at its path: Refresh runs nothing"
rm -f "$work"/listings.* "$work/fake-ran" "$work/volpull.exe.args"
start
wait_listings_started 1 || fail "the window started no listing"
mv "$work/programs" "$work/programs.old"
mkdir "$work/programs"
printf '#!/bin/sh\ntouch "%s/fake-ran"\nprintf "1\\tdisk\\tFAKE\\t1\\t360\\t\\n"\n' "$work" \
    > "$work/programs/volpull.exe"
chmod +x "$work/programs/volpull.exe"
click "$main" 556 38                         # Refresh List
sleep 1.5
[ ! -e "$work/fake-ran" ] || fail "Refresh ran the volpull.exe now at the program's path"
[ "$(listings_started)" -eq 1 ] || fail "Refresh ran a listing from the directory of the start"
[ "$(listings_alive)" -eq 0 ] || fail "the listing from before was left running"
click "$main" 20 32                          # volume 1
click "$main" 420 303                        # the name box
typed "$main" MOVED
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
wait_gone "$box" || fail "the confirmation stayed"
box=$(wait_window Quillfen "$main") || fail "no message told why nothing was copied"
press "$box" Return
[ ! -e "$work/fake-ran" ] && [ ! -e "$work/volpull.exe.args" ] || fail "a copy was started"
click "$main" 560 392                        # Exit
wait "$pid" || fail "Exit ended the program with status $?"
rm -r "$work/programs"
mv "$work/programs.old" "$work/programs"
echo "ok: neither the tool at the new path nor the old one ran; the copy was refused"

echo "== X11 without a terminal: a copy says so and starts nothing"
rm -f "$work/volpull.exe.args"
mkdir -p "$work/no-terminal"
PATH=$work/no-terminal "$program" &
pid=$!
main=$(wait_window Quillfen) || fail "the window titled Quillfen did not appear"
press "$main" Down
click "$main" 420 303                        # the name box
typed "$main" UNSEEN
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
wait_gone "$box" || fail "the confirmation stayed"
box=$(wait_window Quillfen "$main") || fail "no message said that there is no terminal"
press "$box" Return
sleep 0.5
[ ! -e "$work/volpull.exe.args" ] || fail "the tool was started without a terminal"
click "$main" 560 392                        # Exit
wait "$pid" || fail "Exit ended the program with status $?"
cp -p "$work/quick-volpull.exe" "$work/programs/volpull.exe"
echo "ok: a message, and no tool started"

echo "== A missing tool"
rm "$work/programs/volpush.exe"
record_maps
"$program" &
pid=$!
box=$(wait_window Quillfen) || fail "no message appeared"
press "$box" Return
status=0
wait "$pid" || status=$?
[ "$status" -ne 0 ] || fail "a missing tool ended the program with status 0"
# Over the program's whole life, now ended: the message was shown, the main window never.
stop_recording_maps
[ -n "$mapped" ] || fail "no window was mapped at all"
! grep -qx 608x416 <<< "$mapped" || fail "the main window was shown"
echo "ok: the message came, no main window, exit status $status"
