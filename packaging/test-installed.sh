#!/bin/bash
# Checks Quillfen as the installed package gives it to a shell user: the tools on a plain
# PATH, the command a push prints to put a volume back run as printed, the window's --help
# and --version without a display, the tools' completion through bash-completion's loader,
# and the documentation. Meant to run as root in a throwaway root where the package was
# installed with dpkg, never on a machine's own system: it runs the installed programs and
# writes only under a temporary directory.
# Prints each case; the exit status is 1 when one failed, 2 when the check could not run.
#
# Usage: test-installed.sh

set -u
export LC_ALL=C.UTF-8
plain_path=/usr/bin:/bin
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
ok() { echo "ok: $*"; }
failed() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

dpkg-query -W -f='${Status}\n' quillfen 2>/dev/null | grep -q 'install ok installed' || {
    echo "test-installed: the package quillfen is not installed here" >&2
    exit 2
}

# --- The tools on a plain PATH ---------------------------------------------------------------
for tool in volpull.exe volpush.exe; do
    found=$(env -i PATH=$plain_path bash -c "command -v $tool")
    if [ -n "$found" ] && env -i PATH=$plain_path "$tool" --version >/dev/null 2>&1; then
        ok "$tool is found on PATH=$plain_path, as $found"
    else
        failed "$tool is not found on PATH=$plain_path (found: '$found')"
    fi
done

# --- The line that puts back what a push replaced runs as printed --------------------------------
# A state directory with a space and a byte that is not printable, and a disk file whose name
# is not printable either; the volume it replaces holds a disk whose name is not printable.
volume_size=409600
state="$work/my state"$'\x01'
home=$work/home
mkdir -p "$state" "$home/.config/Quillfen"
card=$work/card.img
truncate -s $((4 * volume_size)) "$card"
echo "card = $card" >"$home/.config/Quillfen/card.conf"
{
    printf 'OLD\x1bDISK\x7f '  # the disk's name, 10 bytes
    printf '\x01\x68 DSK'      # 360 sectors, a byte, "DSK"
    head -c $((volume_size - 16)) /dev/urandom
} | dd of="$card" bs=$volume_size seek=1 conv=notrunc status=none
before=$(dd if="$card" bs=$volume_size skip=1 count=1 status=none | sha256sum)
pushed=$work/$'new\xffdisk.dsk'
head -c 1000 /dev/urandom >"$pushed"
user_env=(env -i PATH=$plain_path HOME="$home" XDG_STATE_HOME="$state")
output=$(cd "$work" && "${user_env[@]}" volpush.exe "$pushed" 2 2>&1)
status=$?
undo=$(sed -n 's/^To put it back: //p' <<<"$output")
if [ $status -ne 0 ] || [ -z "$undo" ]; then
    failed "the push gave status $status and no line to put the volume back: $output"
else
    back=$(cd / && "${user_env[@]}" bash -c "$undo" 2>&1)
    status=$?
    after=$(dd if="$card" bs=$volume_size skip=1 count=1 status=none | sha256sum)
    if [ $status -eq 0 ] && [ "$after" = "$before" ] && [[ $undo == "volpush.exe \$'"* ]]; then
        ok "put back as printed: $undo"
    else
        failed "'$undo' gave status $status and left the volume $([ "$after" = "$before" ] || echo "un")restored: $back"
    fi
fi

# --- The window answers --help and --version without a display --------------------------------
for option in --help --version; do
    output=$(env -i PATH=$plain_path quillfen $option 2>&1 </dev/null)
    status=$?
    case $option in
        --help) expected="Usage: quillfen" ;;
        *) expected="quillfen (Quillfen) " ;;
    esac
    if [ $status -eq 0 ] && [[ $output == "$expected"* ]]; then
        ok "quillfen $option without a display: $(head -n 1 <<<"$output")"
    else
        failed "quillfen $option without a display gave status $status and: $output"
    fi
done

# --- Completion, as bash-completion loads it for an installed command ---------------------------
if env -i PATH=$plain_path HOME="$home" "$here/check-completion.sh"; then
    ok "the tools complete in a fresh bash -i"
else
    failed "the tools' completion"
fi

# --- The documentation ---------------------------------------------------------------------------
for page in README.md docs/window.md docs/real-card.md docs/card-contents.md docs/tools.md \
    docs/measurements.md docs/contributing.md copyright changelog.gz; do
    [ -s "/usr/share/doc/quillfen/$page" ] || failed "/usr/share/doc/quillfen/$page is missing"
done
for page in quillfen volpull.exe volpush.exe; do
    if ! man -w "$page" >/dev/null 2>&1; then
        failed "man $page finds no page"
    elif ! man "$page" 2>/dev/null | grep -q .; then
        failed "man $page shows nothing"
    fi
done
maintainer=$(dpkg-query -W -f='${Maintainer}\n' quillfen)
[[ $maintainer == *@* ]] || failed "the package names no maintainer's address: '$maintainer'"
ok "the documentation is in /usr/share/doc/quillfen and the man pages open"

[ $failures -eq 0 ] || { echo "test-installed: $failures case(s) failed" >&2; exit 1; }
echo "test-installed: every case passed"
