#!/bin/bash
# Checks the bash completion of volpull.exe and volpush.exe as a user meets it: in a fresh
# interactive bash, through bash-completion's own loader, which finds the completion by the
# command's name. The tools must be on PATH; BASH_COMPLETION_USER_DIR may name a directory
# whose completions/ holds the files, for a build that is not installed.
# Prints each case; the exit status is 1 when one failed, 2 when the check could not run.
#
# Usage: check-completion.sh

set -u
loader=/usr/share/bash-completion/bash_completion
[ -r "$loader" ] || { echo "check-completion: $loader is missing (package bash-completion)" >&2; exit 2; }
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
touch "$work/GAMES.dsk" "$work/GREAT.tidisk" "$work/SEEN.dsk"
mkdir "$work/SETS"

failures=0
# expect WORD... -- CANDIDATE...: completing the last WORD gives these candidates, in any order.
expect() {
    local words=() wanted=()
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    shift
    wanted=("$@")
    local got
    # --norc: only the loader, not the machine's or the user's own start files.
    got=$(cd "$work" && printf '%s\n' "${words[@]}" | env -u BASH_COMPLETION_VERSINFO \
        bash --norc -i -c '
            source "$1"
            mapfile -t COMP_WORDS
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_LINE="${COMP_WORDS[*]}"
            COMP_POINT=${#COMP_LINE}
            __load_completion "${COMP_WORDS[0]}" || { echo "no completion loaded"; exit; }
            registered=$(complete -p "${COMP_WORDS[0]}") || exit
            function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$registered")
            "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$loader" 2>"$work/stderr")
    local expected
    expected=$(printf '%s\n' "${wanted[@]}" | sort)
    if [ "$got" = "$expected" ]; then
        echo "ok: ${words[*]} -> ${wanted[*]}"
    else
        echo "FAIL: ${words[*]} gave:" >&2
        printf '%s\n' "$got" >&2
        grep -v 'job control\|terminal process group' "$work/stderr" >&2
        echo "expected: ${wanted[*]}" >&2
        failures=$((failures + 1))
    fi
}

expect volpull.exe --list-v -- --list-volumes
expect volpush.exe --no-k -- --no-keep
expect volpush.exe --list-volumes=t -- tsv
expect volpull.exe --choose -- --choose-card
expect volpull.exe --exp -- --export
expect volpush.exe --imp -- --import
expect volpush.exe --list-imp -- --list-import-sets
expect volpull.exe --export SE -- SETS
expect volpull.exe 2 G -- GAMES.dsk GREAT.tidisk
expect volpush.exe GA -- GAMES.dsk
[ "$failures" -eq 0 ]
