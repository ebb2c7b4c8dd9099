#!/usr/bin/env bash
# What a screen reader is told: the program on a real AT-SPI bus of a private session bus,
# read and driven by accessibility.py. Usage: accessibility.sh PATH-TO-quillfen (under xvfb-run)
# As root it runs in a mount namespace of its own with a second drive, a labelled ext4 image on
# a loop device under /mnt, so that the drive changes by the keys.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -eq 0 ] && [ -z "${QUILLFEN_PRIVATE_MOUNTS:-}" ]; then
    exec env QUILLFEN_PRIVATE_MOUNTS=1 unshare --mount --propagation private bash "$0" "$@"
fi
source "$here/common.sh"
setup_program "$1"
touch "$images/a.tidisk" "$images/b.tidisk"
mkdir "$images/sub1" "$images/sub2"
if [ -n "${QUILLFEN_PRIVATE_MOUNTS:-}" ]; then
    loop=
    trap 'cd /; umount /mnt/QFDRIVE 2>/dev/null || true; [ -z "$loop" ] || losetup -d "$loop";
          rm -rf "$work"' EXIT
    mount -t tmpfs -o size=1m,mode=755 quillfen-test /mnt
    mkdir /mnt/QFDRIVE
    truncate -s 16M "$work/drive.img"
    mkfs.ext4 -q -L QFDRIVE "$work/drive.img"
    loop=$(losetup --find --show "$work/drive.img")
    mount "$loop" /mnt/QFDRIVE
    export QUILLFEN_TEST_SECOND_DRIVE=/mnt/QFDRIVE
fi
# A card that opens without a question: the volume list tells what each volume holds.
make_card "$work/card.img"
export QUILLFEN_CARD=$work/card.img
dbus-run-session -- /usr/bin/python3 "$here/accessibility.py" "$program"
