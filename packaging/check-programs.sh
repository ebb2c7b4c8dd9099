#!/bin/bash
# Checks built programs as Debian's tools would: no program may carry a RUNPATH or RPATH (an
# empty entry in one is the current directory, so starting a program from a folder that holds
# a file named libc.so.6 would run that file), and the programs that ship must have every
# protection that hardening-check looks for.
#
# Control-flow protection is the exception: the link marks a program as protected only when
# every object in it is, and Debian 12's own crt1.o, crti.o and crtn.o are not, so no program
# linked there can show it (hardening-check fails /bin/ls on it too). --tree checks instead
# that every object file the build compiled carries the mark that -fcf-protection gives.
# Every fault found is reported; the exit status is 1 when there was any, 2 on wrong use.
#
# Usage: check-programs.sh [--no-fortify] [--tree DIR] [--hardened FILE]... [FILE]...
#   FILE             checked for a RUNPATH or RPATH
#   --tree DIR       every ELF program and library that a build made under DIR, checked so,
#                    and every object file it compiled, for control-flow protection
#   --hardened FILE  checked for that and with hardening-check
#   --no-fortify     the build was not optimised, so FORTIFY_SOURCE could not act
#
# Needs: readelf (binutils) and, for --hardened, hardening-check (devscripts).

set -u

usage() {
    sed -n 's/^# \{0,1\}//; 13,18p' "$0"
}

plain=()
hardened=()
objects=()
fortify_option=()
while [ $# -gt 0 ]; do
    case $1 in
        --hardened)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            hardened+=("$2")
            shift 2
            ;;
        --no-fortify)
            fortify_option=(--nofortify)
            shift
            ;;
        --tree)
            [ $# -ge 2 ] && [ -d "$2" ] || { usage >&2; exit 2; }
            # CMake's own probes of the compiler are not ours.
            while IFS= read -r -d '' file; do
                [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] && plain+=("$file")
            done < <(find "$2" -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.so' \) -print0)
            while IFS= read -r -d '' file; do
                objects+=("$file")
            done < <(find "$2" -path '*/CMakeFiles/[0-9]*' -prune -o -type f -name '*.o' -print0)
            [ ${#objects[@]} -gt 0 ] || { echo "check-programs: no object files under $2" >&2; exit 2; }
            shift 2
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        --)
            shift
            plain+=("$@")
            break
            ;;
        -*)
            echo "check-programs: unknown option $1" >&2
            usage >&2
            exit 2
            ;;
        *)
            plain+=("$1")
            shift
            ;;
    esac
done
if [ ${#plain[@]} -eq 0 ] && [ ${#hardened[@]} -eq 0 ] && [ ${#objects[@]} -eq 0 ]; then
    usage >&2
    exit 2
fi
command -v readelf >/dev/null || { echo "check-programs: readelf is needed (binutils)" >&2; exit 2; }
if [ ${#hardened[@]} -gt 0 ] && ! command -v hardening-check >/dev/null; then
    echo "check-programs: hardening-check is needed; on Debian: apt-get install devscripts" >&2
    exit 2
fi

faults=0
fault() {
    echo "check-programs: FAULT: $*" >&2
    faults=$((faults + 1))
}

for file in "${plain[@]}" "${hardened[@]}"; do
    if [ ! -f "$file" ]; then
        fault "$file is missing"
        continue
    fi
    if ! dynamic=$(LC_ALL=C readelf -d -W "$file" 2>&1); then
        fault "$file cannot be read as an ELF file: $dynamic"
        continue
    fi
    search_path=$(sed -nE 's/.*\((RPATH|RUNPATH)\) *//p' <<<"$dynamic" | tr '\n' ' ')
    [ -z "$search_path" ] || fault "$file has a library search path of its own: ${search_path% }"
done

for file in "${objects[@]}"; do
    LC_ALL=C readelf -n "$file" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK' ||
        fault "$file was compiled without control-flow protection (-fcf-protection)"
done

for file in "${hardened[@]}"; do
    [ -f "$file" ] || continue
    if ! report=$(LC_ALL=C hardening-check --nocfprotection "${fortify_option[@]}" "$file" 2>&1); then
        fault "hardening-check finds a protection missing in $file:"$'\n'"$report"
    fi
done

if [ $faults -ne 0 ]; then
    echo "check-programs: $faults fault(s)" >&2
    exit 1
fi
echo "check-programs: $((${#plain[@]} + ${#hardened[@]})) program(s) and ${#objects[@]} object file(s) checked, no fault"
