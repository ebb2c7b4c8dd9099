#!/usr/bin/env bash
# The link check passes the miniature as it is, and refuses each planted link, naming it and
# the way it came by.
set -euo pipefail
source_dir=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
expect() {
    local plant=$1 refused=$2 output
    if output=$(cmake -S "$source_dir" -B "$scratch/$plant" -DPLANT="${plant#none}" 2>&1); then
        [[ -z $refused ]] && { echo "ok: $plant passes"; return; }
        echo "FAIL: $plant was not refused"; status=1
    elif [[ -n $refused ]] && grep -q -- "$refused" <<<"${output//$'\n'  / }"; then
        echo "ok: $plant refused: $refused"
    else
        echo "FAIL: $plant: wanted ${refused:-success}, got:"; echo "$output"; status=1
    fi
}
expect none ""
expect direct "root links copying, by root -> copying."
expect deep "root links toolmain, by root -> record -> discovery -> toolmain."
expect late "root links m, by root -> record -> m."
exit $status
