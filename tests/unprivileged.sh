#!/bin/sh
# Runs a test as an ordinary user. Under root it enters a user namespace of its own as user
# 1000: the test keeps its files but loses root's power over them, so a read-only file or an
# unreadable directory refuses it as it refuses any user.
if [ "$(id -u)" -ne 0 ]; then
    exec "$@"
fi
exec unshare --user --map-user=1000 --map-group=1000 -- "$@"
