#!/bin/bash
# Installs a Quillfen build into a temporary DESTDIR and checks what lands there: the three
# programs together in one directory, the command on PATH linking to the program, the menu
# entry, the AppStream metainfo, the icons, the man pages, the Debian changelog and copyright.
# Every fault found is reported; the exit status is 1 when there was any, 2 on wrong use.
#
# Needs: cmake, desktop-file-validate (desktop-file-utils), appstreamcli (appstream),
# groff (groff-base), gzip, perl, ldd, readelf and hardening-check (devscripts).

set -u

usage() {
    cat <<'EOF'
Usage: check-install.sh [--installed DESTDIR] BUILD_DIR

Runs "cmake --install BUILD_DIR" with DESTDIR set to a new temporary directory, checks the
installed files and removes the directory again.

  --installed DESTDIR  check DESTDIR, into which BUILD_DIR was already installed with
                       DESTDIR=DESTDIR, instead of installing
EOF
}

installed=""
while [ $# -gt 0 ]; do
    case $1 in
        --installed)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            installed=$2
            shift 2
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        -*)
            echo "check-install: unknown option $1" >&2
            usage >&2
            exit 2
            ;;
        *) break ;;
    esac
done
if [ $# -ne 1 ]; then
    usage >&2
    exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "check-install: no directory $1" >&2; exit 2; }
layout_file=$build/packaging/install-layout.txt
if [ ! -f "$layout_file" ]; then
    echo "check-install: $layout_file is missing: is $1 a configured Quillfen build?" >&2
    exit 2
fi

missing_tools=""
for tool in cmake desktop-file-validate appstreamcli groff gzip perl ldd readelf hardening-check; do
    command -v "$tool" >/dev/null 2>&1 || missing_tools="$missing_tools $tool"
done
if [ -n "$missing_tools" ]; then
    echo "check-install: these programs are needed and were not found:$missing_tools" >&2
    echo "check-install: on Debian: apt-get install desktop-file-utils appstream groff-base devscripts" >&2
    exit 2
fi

# The layout this build installs, as packaging/CMakeLists.txt wrote it.
# shellcheck source=install-layout.sh
. "$(dirname "$0")/install-layout.sh"
read_install_layout "$layout_file"

if [ -n "$installed" ]; then
    root=$(cd "$installed" 2>/dev/null && pwd) || {
        echo "check-install: no directory $installed" >&2
        exit 2
    }
else
    root=$(mktemp -d "${TMPDIR:-/tmp}/quillfen-install.XXXXXX") || exit 2
    trap 'rm -rf "$root"' EXIT
    if ! DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1; then
        cat "$root.log" >&2
        rm -f "$root.log"
        echo "check-install: FAULT: cmake --install $build failed" >&2
        exit 1
    fi
    rm -f "$root.log"
fi

faults=0
fault() {
    echo "check-install: FAULT: $*" >&2
    faults=$((faults + 1))
}

# An installation directory as it lies under DESTDIR; GNUInstallDirs allows absolute ones.
under_root() {
    case $1 in
        /*) printf '%s%s' "$root" "$1" ;;
        *) printf '%s%s/%s' "$root" "$prefix" "$1" ;;
    esac
}
short() { printf '%s' "${1#"$root"}"; }

program_dir=$(under_root "$libdir")/quillfen
bin=$(under_root "$bindir")
data=$(under_root "$datadir")
man1=$(under_root "$mandir")/man1

# --- The programs, together in one directory: the window, its two tools and cardgrant -----------
shipped_programs=()
for program in quillfen volpull.exe volpush.exe cardgrant; do
    file=$program_dir/$program
    if [ ! -f "$file" ] || [ -L "$file" ]; then
        fault "$(short "$file") is missing or not a regular file"
        continue
    fi
    mode=$(stat -c %a "$file")
    if [ $((8#$mode & 8#555)) -ne $((8#555)) ]; then
        fault "$(short "$file") has mode $mode; everyone must be able to read and run it"
    fi
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" != '177ELF' ]; then
        fault "$(short "$file") is not an ELF program"
        continue
    fi
    unresolved=$(ldd "$file" 2>&1 | grep 'not found')
    [ -z "$unresolved" ] || fault "$(short "$file") needs libraries that are not found: $unresolved"
    shipped_programs+=(--hardened "$file")
done
# No library search path of their own, and every protection that Debian's hardening-check
# looks for. FORTIFY_SOURCE acts only in an optimised build.
case $build_type in
    Release | RelWithDebInfo | MinSizeRel) fortify_option=() ;;
    *) fortify_option=(--no-fortify) ;;
esac
if [ ${#shipped_programs[@]} -gt 0 ]; then
    report=$("$(dirname "$0")/check-programs.sh" "${fortify_option[@]}" "${shipped_programs[@]}" 2>&1)
    status=$?
    if [ $status -ne 0 ]; then
        while IFS= read -r line; do
            case $line in
                "check-programs: FAULT: "*) fault "${line#check-programs: FAULT: }" ;;
                "check-programs: "*" fault(s)") ;;
                *) echo "$line" >&2 ;;
            esac
        done <<<"${report//$root/}"
        [ $status -eq 1 ] || fault "check-programs.sh could not check the programs (status $status)"
    fi
fi
for tool in volpull.exe volpush.exe; do
    [ -f "$program_dir/$tool" ] || continue
    output=$("$program_dir/$tool" --version 2>&1)
    status=$?
    if [ $status -ne 0 ] || [[ $output != *"$version"* ]]; then
        fault "$tool --version gave status $status and '$output'; expected version $version"
    fi
    # On PATH through a relative link, which the tool resolves to find cardgrant beside it.
    link=$bin/$tool
    if [ ! -L "$link" ] || [[ $(readlink "$link") == /* ]] ||
        [ "$(readlink -f "$link")" != "$(readlink -f "$program_dir/$tool")" ]; then
        fault "$(short "$link") is not a relative symbolic link to $(short "$program_dir/$tool")"
    fi
done

# --- The program on PATH: a relative link that resolves to it -----------------------------------
link=$bin/quillfen
if [ ! -L "$link" ]; then
    fault "$(short "$link") is not a symbolic link (the program finds its tools beside itself)"
else
    target=$(readlink "$link")
    case $target in
        /*) fault "$(short "$link") points to the absolute path $target; it must be relative" ;;
    esac
    resolved=$(readlink -f "$link")
    if [ ! -f "$program_dir/quillfen" ] || [ "$resolved" != "$(readlink -f "$program_dir/quillfen")" ]; then
        fault "$(short "$link") -> $target resolves to $(short "$resolved"), not to $(short "$program_dir/quillfen")"
    else
        # Started through the link without a display, the program must run and refuse with
        # status 1: a loader failure (127) or a crash means it cannot start from PATH.
        output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$link" 2>&1 </dev/null)
        status=$?
        if [ $status -ne 1 ] || [ -z "$output" ]; then
            fault "$(short "$link") without a display gave status $status and '$output'; expected status 1 and a message"
        fi
        # The window announces its desktop file name; it must be the installed entry's id.
        # QStringLiteral keeps the text as UTF-16.
        if ! perl -0777 -e '
                my ($id, $file) = @ARGV;
                open(my $fh, "<:raw", $file) or exit 2;
                local $/; my $bytes = <$fh>;
                my $utf16 = join("", map { $_ . "\0" } split(//, $id));
                exit(index($bytes, $utf16) >= 0 ? 0 : 1);' "$app_id" "$program_dir/quillfen"; then
            fault "the program does not name $app_id as its desktop file (QApplication::setDesktopFileName)"
        fi
    fi
fi

# --- Menu entry ---------------------------------------------------------------------------------
desktop=$data/applications/$app_id.desktop
icon=""
if [ ! -f "$desktop" ]; then
    fault "the desktop file $(short "$desktop") is missing"
else
    report=$(desktop-file-validate "$desktop" 2>&1)
    status=$?
    if [ $status -ne 0 ] || grep -qiE 'error|warning' <<<"$report"; then
        fault "desktop-file-validate rejects $(short "$desktop"): $report"
    fi
    exec_line=$(grep -m1 '^Exec=' "$desktop")
    exec_program=${exec_line#Exec=}
    exec_program=${exec_program%% *}
    if [ "$exec_program" != quillfen ] || [ ! -e "$bin/$exec_program" ]; then
        fault "the desktop file runs '$exec_program', which is not the installed $(short "$bin")/quillfen"
    fi
    icon=$(grep -m1 '^Icon=' "$desktop")
    icon=${icon#Icon=}
    [ -n "$icon" ] || fault "the desktop file names no icon"
fi

# --- AppStream metainfo ---------------------------------------------------------------------------
metainfo=$data/metainfo/$app_id.metainfo.xml
if [ ! -f "$metainfo" ]; then
    fault "the metainfo $(short "$metainfo") is missing"
else
    # Errors, warnings and infos all count; only pedantic remarks are let through.
    report=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)
    status=$?
    if [ $status -ne 0 ] || grep -qE '^ *[EWI]: ' <<<"$report"; then
        fault "appstreamcli rejects $(short "$metainfo"): $report"
    fi
    text=$(tr '\n' ' ' <"$metainfo")
    id=$(sed -n 's:.*<id>[[:space:]]*\([^<[:space:]]*\)[[:space:]]*</id>.*:\1:p' <<<"$text")
    [ "$id" = "$app_id" ] || fault "the metainfo id is '$id', not $app_id"
    launchable=$(sed -n 's:.*<launchable type="desktop-id">[[:space:]]*\([^<[:space:]]*\)[[:space:]]*</launchable>.*:\1:p' <<<"$text")
    if [ "$launchable" != "$app_id.desktop" ]; then
        fault "the metainfo launches '$launchable', not the installed $app_id.desktop"
    fi
    grep -q '<content_rating' "$metainfo" || fault "the metainfo has no content_rating"
    newest=$(grep -o '<release [^>]*version="[^"]*"' "$metainfo" | head -n 1 | sed 's/.*version="\([^"]*\)"/\1/')
    [ "$newest" = "$version" ] || fault "the newest release in the metainfo is '$newest', but this build is $version"
fi

# --- Icons in the hicolor theme ----------------------------------------------------------------
if [ -n "$icon" ]; then
    hicolor=$data/icons/hicolor
    svg=$hicolor/scalable/apps/$icon.svg
    if [ ! -f "$svg" ] || ! grep -q '<svg' "$svg"; then
        fault "the scalable icon $(short "$svg") is missing or not an SVG"
    fi
    for size in 16 24 32 48 64 128 256; do
        png=$hicolor/${size}x$size/apps/$icon.png
        if [ ! -f "$png" ]; then
            fault "the icon $(short "$png") is missing"
            continue
        fi
        # The signature, then the IHDR chunk: width and height as 4-byte big-endian numbers.
        read -r -a b <<<"$(od -An -v -tu1 -N24 "$png" | tr -s ' \n' '  ')"
        if [ "${b[*]:0:8}" != '137 80 78 71 13 10 26 10' ]; then
            fault "$(short "$png") is not a PNG file"
            continue
        fi
        width=$(((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19]))
        height=$(((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23]))
        if [ "$width" -ne "$size" ] || [ "$height" -ne "$size" ]; then
            fault "$(short "$png") is ${width}x$height, not ${size}x$size"
        fi
    done
fi

# --- Man pages ------------------------------------------------------------------------------------
for program in quillfen volpull.exe volpush.exe; do
    page=$man1/$program.1.gz
    if [ ! -f "$page" ]; then
        fault "the man page $(short "$page") is missing"
        continue
    fi
    if ! gzip -t "$page" 2>/dev/null; then
        fault "$(short "$page") is not a whole gzip file"
        continue
    fi
    title=$(gzip -dc "$page" | grep -m1 '^\.TH ')
    expected_name=$(tr '[:lower:]' '[:upper:]' <<<"$program")
    if [[ $title != ".TH $expected_name 1 "* ]] || [[ $title != *"\"Quillfen $version\""* ]]; then
        fault "$(short "$page") starts '$title'; expected the title $expected_name, section 1 and \"Quillfen $version\""
    fi
    if gzip -dc "$page" | grep -qE '@[A-Za-z_]+@'; then
        fault "$(short "$page") has a placeholder that was not filled in"
    fi
    warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 2>&1)
    [ -z "$warnings" ] || fault "groff warns about $(short "$page"): $warnings"
done

# --- bash completion, under each tool's name where bash-completion's loader looks -----------------
for tool in volpull.exe volpush.exe; do
    completion=$data/bash-completion/completions/$tool
    if [ ! -f "$completion" ]; then
        fault "the bash completion $(short "$completion") is missing"
    elif ! bash -n "$completion" 2>/dev/null || ! grep -q "complete -F .*$tool" "$completion"; then
        fault "$(short "$completion") is not a bash completion of $tool"
    fi
done

# --- cardgrant's pkexec action, naming the installed program; and no rule that grants anything ---
policy=$data/polkit-1/actions/$app_id.cardgrant.policy
if [ ! -f "$policy" ]; then
    fault "the pkexec action $(short "$policy") is missing"
elif ! grep -qF ">${program_dir#"$root"}/cardgrant</annotate>" "$policy"; then
    fault "$(short "$policy") does not name the installed $(short "$program_dir")/cardgrant"
else
    # One action each, so that the question tells a grant from taking one's own back.
    for verb in grant forget; do
        grep -qF "<annotate key=\"org.freedesktop.policykit.exec.argv1\">$verb</annotate>" \
            "$policy" || fault "$(short "$policy") has no action for cardgrant $verb"
    done
fi
granting=$(find "$root" -path '*/rules.d/*' -printf '%P\n')
[ -z "$granting" ] || fault "rules are installed, but only an administrator grants: $granting"

# --- Debian changelog ----------------------------------------------------------------------------
changelog=$(under_root "$datarootdir")/doc/quillfen/changelog.gz
if [ ! -f "$changelog" ] || ! gzip -t "$changelog" 2>/dev/null; then
    fault "the changelog $(short "$changelog") is missing or not a whole gzip file"
else
    first=$(gzip -dc "$changelog" | head -n 1)
    [[ $first == "quillfen ($version) "* ]] || fault "the changelog starts '$first', not with quillfen ($version)"
fi

# --- Copyright: machine-readable, naming the license ---------------------------------------------
copyright=$(under_root "$datarootdir")/doc/quillfen/copyright
if [ ! -f "$copyright" ]; then
    fault "the copyright file $(short "$copyright") is missing"
elif ! head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'; then
    fault "$(short "$copyright") is not in the machine-readable copyright format"
elif ! grep -q '^License: GPL-3.0+$' "$copyright"; then
    fault "$(short "$copyright") does not name the license GPL-3.0+"
fi

# --- The user's documentation, with every page the README links to ------------------------------
docdir=$(under_root "$datarootdir")/doc/quillfen
if [ ! -f "$docdir/README.md" ]; then
    fault "the README $(short "$docdir/README.md") is missing"
else
    for page in $(grep -o '](docs/[^)]*)' "$docdir/README.md" | sed 's/^](//; s/)$//' | sort -u); do
        [ -f "$docdir/$page" ] || fault "the README links to $page, which $(short "$docdir") lacks"
    done
fi

# --- Everything installed can be read by everyone -------------------------------------------------
unreadable=$(find "$root" -type f ! -perm -o=r -printf '%P\n')
[ -z "$unreadable" ] || fault "files that not everyone can read: $unreadable"

if [ $faults -ne 0 ]; then
    echo "check-install: $faults fault(s) in the installation of $build" >&2
    exit 1
fi
echo "check-install: the installation of $build is complete and valid"
