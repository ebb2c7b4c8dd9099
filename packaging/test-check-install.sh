#!/bin/bash
# Tests check-install.sh: it must accept the installation of BUILD_DIR as it is, and reject
# it, naming the fault, after each of a series of faults is put into a copy of it.
#
# Usage: test-check-install.sh BUILD_DIR

set -u

if [ $# -ne 1 ]; then
    echo "Usage: test-check-install.sh BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "test-check-install: no directory $1" >&2; exit 2; }
check=$(dirname "$(readlink -f "$0")")/check-install.sh
layout_file=$build/packaging/install-layout.txt
[ -f "$layout_file" ] || { echo "test-check-install: $layout_file is missing" >&2; exit 2; }

# shellcheck source=install-layout.sh
. "$(dirname "$0")/install-layout.sh"
read_install_layout "$layout_file"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillfen-check-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
pristine=$work/pristine
if ! DESTDIR=$pristine cmake --install "$build" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "test-check-install: cmake --install $build failed" >&2
    exit 1
fi

# Paths inside a copy of the installation, as in check-install.sh.
in_tree() {
    case $1 in
        /*) printf '%s' "$1" ;;
        *) printf '%s/%s' "$prefix" "$1" ;;
    esac
}
program_dir=$(in_tree "$libdir")/quillfen
bin=$(in_tree "$bindir")
apps=$(in_tree "$datadir")/applications
metainfo=$(in_tree "$datadir")/metainfo/$app_id.metainfo.xml
hicolor=$(in_tree "$datadir")/icons/hicolor
man1=$(in_tree "$mandir")/man1
docdir=$(in_tree "$datarootdir")/doc/quillfen

passed=0
failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1" >&2; failed=$((failed + 1)); }

# The installation as it is must pass.
if output=$("$check" --installed "$pristine" "$build" 2>&1); then
    pass "the installation as it is"
else
    fail "the installation as it is was rejected:"
    echo "$output" >&2
fi

# expect_fault NAME MESSAGE_PART COMMAND...: runs COMMAND inside a fresh copy of the
# installation ($tree), then expects check-install.sh to fail with MESSAGE_PART in its output.
expect_fault() {
    local name=$1 expected=$2
    shift 2
    tree=$work/faulty
    rm -rf "$tree"
    cp -a "$pristine" "$tree"
    if ! (cd "$tree" && "$@"); then
        fail "$name: the fault could not be made"
        return
    fi
    local output status
    output=$("$check" --installed "$tree" "$build" 2>&1)
    status=$?
    if [ $status -eq 1 ] && [[ $output == *"$expected"* ]]; then
        pass "$name"
    else
        fail "$name: expected status 1 and '$expected', got status $status:"
        echo "$output" >&2
    fi
}

# Rewrites FILE.gz through a sed expression.
edit_gz() {
    local file=$1 expression=$2
    gzip -dc "$file" | sed "$expression" | gzip -n -9 >"$file.new" && mv "$file.new" "$file"
}

# Programs that the loader would search a directory of their own for, or that lack a protection.
echo 'int main() { return 0; }' >"$work/plain.cpp"
if g++ -o "$work/with-runpath" "$work/plain.cpp" -Wl,--enable-new-dtags,-rpath,'$ORIGIN::' &&
    g++ -o "$work/with-rpath" "$work/plain.cpp" -Wl,--disable-new-dtags,-rpath,/opt/lib &&
    g++ -o "$work/unhardened" "$work/plain.cpp" -fno-stack-protector -no-pie -Wl,-z,norelro,-z,lazy; then
    expect_fault "a program with a RUNPATH" "cardgrant has a library search path of its own" \
        cp "$work/with-runpath" ".$program_dir/cardgrant"
    expect_fault "a program with an RPATH" "quillfen has a library search path of its own" \
        cp "$work/with-rpath" ".$program_dir/quillfen"
    expect_fault "a program without hardening" "hardening-check finds a protection missing" \
        cp "$work/unhardened" ".$program_dir/volpull.exe"
else
    fail "the test programs for the hardening checks could not be built"
fi
expect_fault "a tool missing" "volpush.exe is missing" \
    rm ".$program_dir/volpush.exe"
expect_fault "the program not executable" "has mode 644" \
    chmod 644 ".$program_dir/quillfen"
expect_fault "an absolute link on PATH" "must be relative" \
    ln -sfn "$program_dir/quillfen" ".$bin/quillfen"
expect_fault "a copy of the program on PATH" "is not a symbolic link" \
    sh -c "rm '.$bin/quillfen' && cp '.$program_dir/quillfen' '.$bin/quillfen'"
expect_fault "a dangling link on PATH" "resolves to" \
    ln -sfn ../nowhere/quillfen ".$bin/quillfen"
expect_fault "a tool's link missing from PATH" "volpush.exe is not a relative symbolic link" \
    rm ".$bin/volpush.exe"
expect_fault "a tool's link to the other tool" "volpull.exe is not a relative symbolic link" \
    sh -c "ln -sfn \"\$(readlink '.$bin/volpush.exe')\" '.$bin/volpull.exe'"
expect_fault "the program naming another desktop file" "does not name $app_id" \
    env ID="$app_id" perl -0777 -pi -e '
        my $utf16 = join("", map { $_ . "\0" } split(//, $ENV{ID}));
        (my $other = $utf16) =~ s/.\0$/X\0/s;
        s/\Q$utf16\E/$other/g;' ".$program_dir/quillfen"
expect_fault "the desktop file missing" "$app_id.desktop is missing" \
    rm ".$apps/$app_id.desktop"
expect_fault "an invalid desktop file" "desktop-file-validate rejects" \
    sh -c "echo 'Bogus=1' >>'.$apps/$app_id.desktop'"
expect_fault "the desktop file running another command" "runs 'quillfen-window'" \
    sed -i 's/^Exec=.*/Exec=quillfen-window/' ".$apps/$app_id.desktop"
expect_fault "an old release in the metainfo" "newest release in the metainfo is '0.9.0'" \
    sed -i "s/<release version=\"$version\"/<release version=\"0.9.0\"/" ".$metainfo"
expect_fault "the metainfo without content rating" "content_rating" \
    sed -i '/<content_rating/d' ".$metainfo"
expect_fault "the metainfo launching another desktop file" "the metainfo launches 'quillfen.desktop'" \
    sed -i "s|>$app_id.desktop</launchable>|>quillfen.desktop</launchable>|" ".$metainfo"
expect_fault "the metainfo missing" "$app_id.metainfo.xml is missing" \
    rm ".$metainfo"
expect_fault "an icon of the wrong size" "is 32x32, not 48x48" \
    cp ".$hicolor/32x32/apps/quillfen.png" ".$hicolor/48x48/apps/quillfen.png"
expect_fault "an icon size missing" "256x256/apps/quillfen.png is missing" \
    rm ".$hicolor/256x256/apps/quillfen.png"
expect_fault "the scalable icon missing" "scalable icon" \
    rm ".$hicolor/scalable/apps/quillfen.svg"
expect_fault "a man page missing" "volpull.exe.1.gz is missing" \
    rm ".$man1/volpull.exe.1.gz"
expect_fault "a man page cut short" "not a whole gzip file" \
    sh -c "head -c 100 '.$man1/quillfen.1.gz' >'.$man1/x' && mv '.$man1/x' '.$man1/quillfen.1.gz'"
expect_fault "a man page with an unknown macro" "groff warns" \
    edit_gz ".$man1/volpush.exe.1.gz" '/^\.SH NAME/i .XY unknown'
expect_fault "a man page with a placeholder left" "placeholder" \
    edit_gz ".$man1/volpush.exe.1.gz" 's/^\.SH SEE ALSO/.SH SEE ALSO @PROJECT_NAME@/'
expect_fault "a man page of another version" "\"Quillfen $version\"" \
    edit_gz ".$man1/quillfen.1.gz" "s/\"Quillfen $version\"/\"Quillfen 0.9.0\"/"
expect_fault "a completion missing" "completions/volpush.exe is missing" \
    rm ".$(in_tree "$datadir")/bash-completion/completions/volpush.exe"
expect_fault "a page of the documentation missing" "links to docs/tools.md" \
    rm ".$docdir/docs/tools.md"
expect_fault "the changelog of another version" "changelog starts" \
    edit_gz ".$docdir/changelog.gz" "1s/($version)/(0.9.0)/"
expect_fault "the copyright file missing" "copyright file" \
    rm ".$docdir/copyright"
expect_fault "a copyright file in free form" "machine-readable" \
    sed -i '1d' ".$docdir/copyright"
expect_fault "a copyright file naming another license" "GPL-3.0+" \
    sed -i 's/^License: GPL-3.0+$/License: MIT/' ".$docdir/copyright"
expect_fault "a file not everyone can read" "not everyone can read" \
    chmod 600 ".$apps/$app_id.desktop"

# Wrong use is told apart from a faulty installation.
"$check" "$work/no-such-build" >/dev/null 2>&1
status=$?
if [ $status -eq 2 ]; then pass "a build directory that does not exist"; else
    fail "a build directory that does not exist: status $status, expected 2"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
