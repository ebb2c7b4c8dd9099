#!/usr/bin/env bash
# The drive list follows the real mount table while the window is open: labelled ext4 images
# on loop devices, mounted and unmounted under /mnt in a mount namespace of the test's own.
# The program lies on one of them, /mnt/HOME; the other, /mnt/CARD, comes right before it in
# the drive list and is the one that comes and goes. Last, a tmpfs, which is no drive, over
# the open directory.
# Usage: mounts.sh PATH-TO-quillfen   (as root, under xvfb-run; exits 77 when not root)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: loop devices and mounts need root"
    exit 77
fi
if [ -z "${QUILLFEN_PRIVATE_MOUNTS:-}" ]; then
    exec env QUILLFEN_PRIVATE_MOUNTS=1 unshare --mount --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/common.sh"
setup_program "$1"
card=/mnt/CARD
home=/mnt/HOME
loops=()
cleanup() {
    cd /
    kill "${pid:-}" 2>/dev/null || true
    umount "$images" 2>/dev/null || true
    umount "${over:-}" 2>/dev/null || true
    umount "$card" "$home" 2>/dev/null || true
    for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Only this namespace sees the empty /mnt and what is mounted there.
mount -t tmpfs -o size=1m,mode=755 quillfen-test /mnt
for drive in CARD HOME; do
    mkdir "/mnt/$drive"
    truncate -s 128M "$work/$drive.img"   # room for a program built with the sanitizers
    mkfs.ext4 -q -L "QF$drive" "$work/$drive.img"
    loops+=("$(losetup --find --show "$work/$drive.img")")
done
card_loop=${loops[0]}
mount "$card_loop" "$card"
mount "${loops[1]}" "$home"
cp -a "$work/programs" "$home/programs"
program=$home/programs/quillfen
images=$home/images
mkdir "$images"
cd "$images"

start() {  # as on a first run, on the program's drive
    rm -f "$XDG_CONFIG_HOME/Quillfen/Quillfen.conf"
    "$program" &
    pid=$!
    main=$(wait_window Quillfen) || fail "the window titled Quillfen did not appear"
}

stop() {
    kill "$pid"
    wait "$pid" || true
}

# Fails when a window titled Quillfen other than the main one is open. Called after a later
# event that the window handled, so that a message, had it come, would be open by then.
no_message() {  # what-happened
    local window
    for window in $(xdotool search --onlyvisible --name '^Quillfen$' 2>/dev/null); do
        [ "$window" = "$main" ] || fail "$1, and a message appeared"
    done
}

drive_is() {  # root
    wait_stored Drive%20List%20Box "$1" ||
        fail "the stored drive is $(stored Drive%20List%20Box), not $1"
}

# Waits until the stored drive is another than this one, as a drive change by the keys makes it.
drive_leaves() {  # root
    for _ in $(seq 50); do
        [ "$(stored Drive%20List%20Box)" != "$1" ] && return 0
        sleep 0.1
    done
    fail "the drive stayed $1"
}

echo "== A drive unmounted while the list is closed is gone from it"
start
press "$main" Tab Up                         # the drive list: from HOME up to CARD
drive_is "$card"
press "$main" Down
drive_is "$home"
umount "$card"
sleep 1                                      # for the window to read the mount table again
press "$main" Up                             # the entry before HOME is no longer CARD
drive_leaves "$home"
[ "$(stored Drive%20List%20Box)" != "$card" ] || fail "Up opened the empty mount point $card"
case "$(stored Directory%20List%20Box)" in
    "$card"*) fail "Up opened $(stored Directory%20List%20Box)" ;;
esac
no_message "Up on the closed list"
stop
echo "ok: Up after the unmount went to $(stored Drive%20List%20Box), nothing told"

echo "== A drive mounted while the list is closed is reached by the keys"
start
mount "$card_loop" "$card"
sleep 1
press "$main" Tab Up
drive_is "$card"
echo "ok: Up reached $card without opening the list"

echo "== The open drive unmounted: told once, back to the program's drive"
umount "$card"
box=$(wait_window Quillfen "$main") || fail "no message told of the unmount"
press "$box" Return
drive_is "$home"
[ "$(stored Directory%20List%20Box)" = "$images" ] ||
    fail "the lists went to $(stored Directory%20List%20Box)"
# A second message would be open before the next key is handled, and hold it back.
press "$main" Up
drive_leaves "$home"
no_message "the message was answered"
[ -z "$(ls -A "$card")" ] || fail "something was written to the empty mount point"
stop
echo "ok: one message, the lists on $home at $images again"

echo "== A file system mounted over the open directory"
start                                        # the lists at $images, on $home
rm -f "$work/volpull.exe.args"
mount "$card_loop" "$images"
sleep 1
press "$main" Down Down                      # volume 2: the volume list has the focus
click "$main" 420 303                        # the name box
typed "$main" GAMES
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
got=$(tool_arguments volpull.exe) ||
    fail "the copy was refused: the window did not follow the mount over $images"
[ "$got" = "$(printf '%s\n' 2 "$images/GAMES.tidisk")" ] || fail "volpull.exe got: $got"
close_terminal
no_message "the copy went to the file system mounted over $images"
umount "$images"
box=$(wait_window Quillfen "$main") || fail "no message told that $images was unmounted"
press "$box" Return
stop
echo "ok: the copy went to $images as it is with the file system mounted over it"

echo "== A tmpfs, which is no drive, mounted over the open directory"
start                                        # the lists at $images, which holds no disk file
rm -f "$work/volpull.exe.args"
over=$work/over                              # filled first, then moved over $images at once
mkdir "$over"
mount -t tmpfs -o size=1m quillfen-over "$over"
touch "$over/MOUNTED.tidisk"
mount --move "$over" "$images"
sleep 1
press "$main" Down Down                      # volume 2: the volume list has the focus
click "$main" 450 58                         # the first file in the file list
click "$main" 128 120                        # Copy CF Volume to Disk
box=$(wait_window Quillfen "$main") || fail "no confirmation appeared"
press "$box" Return
got=$(tool_arguments volpull.exe) ||
    fail "no copy started: the file list did not show the tmpfs over $images"
[ "$got" = "$(printf '%s\n' 2 "$images/MOUNTED.tidisk")" ] || fail "volpull.exe got: $got"
close_terminal
no_message "the copy went to the tmpfs over $images"
umount "$images"
stop
echo "ok: the file list showed what the tmpfs over $images holds"
