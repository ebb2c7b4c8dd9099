#!/usr/bin/env bash
# Runs a command in a throwaway root where a Debian package is installed, so that neither dpkg
# nor the command changes the machine: a private mount namespace, an overlay of / whose upper
# layer is a tmpfs, DEB-FILE installed there with dpkg -i (its dependencies come from the
# machine), and COMMAND run as root chrooted into it. /proc, /sys, /dev, /run and /tmp are the
# caller's, bound inside, so that a command can use the caller's devices and daemons and leave
# files in /tmp. Everything else it writes goes when it ends.
#
# Usage: tests/package-root.sh DEB-FILE COMMAND [ARG...]
# Exits with COMMAND's status; 77 (skipped) when not run as root, 125 when the root cannot be
# made or the package cannot be installed.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
    work=$2 deb=$3
    shift 3
    mount -t tmpfs -o mode=0700 tmpfs "$work"
    mkdir "$work/upper" "$work/work" "$work/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
    for directory in proc sys dev run tmp; do
        mount --rbind "/$directory" "$work/root/$directory"
        mount --make-rslave "$work/root/$directory"
    done
    # The caller's /tmp holds this root too: not inside itself.
    if mountpoint -q "$work/root$work"; then
        umount -l "$work/root$work"
    fi
    package=/var/cache/quillfen-package-root/$(basename "$deb")
    mkdir -p "$work/root${package%/*}"
    cp "$deb" "$work/root$package"
    if ! chroot "$work/root" env DEBIAN_FRONTEND=noninteractive dpkg -i "$package" \
        >"$work/dpkg.log" 2>&1; then
        cat "$work/dpkg.log" >&2
        echo "package-root.sh: dpkg -i $deb failed in the throwaway root" >&2
        exit 125
    fi
    exec chroot "$work/root" "$@"
fi

if [ $# -lt 2 ]; then
    echo "usage: $0 DEB-FILE COMMAND [ARG...]" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "package-root.sh: needs root for a mount namespace, an overlay and dpkg" >&2
    exit 77
fi
deb=$(realpath -e -- "$1")
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/quillfen-package-root.XXXXXX")
status=0
# The namespace ends with its last process, and its mounts with it.
unshare --mount --propagation private -- "$0" --inside "$work" "$deb" "$@" || status=$?
rmdir "$work"
exit "$status"
