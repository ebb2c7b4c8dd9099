#!/usr/bin/env bash
# What a screen reader is told: the program on a real AT-SPI bus of a private session bus,
# read and driven by accessibility.py. Usage: accessibility.sh PATH-TO-quillfen (under xvfb-run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
setup_program "$1"
touch "$images/a.tidisk" "$images/b.tidisk"
mkdir "$images/sub1" "$images/sub2"
# A card that opens without a question: the volume list tells what each volume holds.
make_card "$work/card.img"
export QUILLFEN_CARD=$work/card.img
dbus-run-session -- /usr/bin/python3 "$here/accessibility.py" "$program"
