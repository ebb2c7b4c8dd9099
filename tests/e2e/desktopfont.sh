#!/usr/bin/env bash
# The window in a larger desktop font, set as a user sets it: with qt6ct, Qt's configuration
# tool, which the platform theme QT_QPA_PLATFORMTHEME=qt6ct applies to every Qt program. Runs
# test_legibility in virtual X servers at 96 DPI: 14 and 20 points on a 1920x1080 screen,
# where the window grows until its text reaches the floor, and 20 points on 1024x768, where
# the screen stops it first.
# Usage: desktopfont.sh PATH-TO-test_legibility
set -euo pipefail
test_legibility=$1
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
mkdir "$config/qt6ct"

failures=0
for run in "14 1920x1080" "20 1920x1080" "20 1024x768"; do
    read -r points screen <<< "$run"
    echo "== DejaVu Sans $points pt, a $screen screen"
    printf '[Fonts]\ngeneral="DejaVu Sans,%s,-1,5,400,0,0,0,0,0,0,0,0,0,0,1"\n' "$points" \
        > "$config/qt6ct/qt6ct.conf"
    if ! XDG_CONFIG_HOME=$config QT_QPA_PLATFORMTHEME=qt6ct QT_QPA_PLATFORM=xcb \
        QUILLFEN_TEST_DESKTOP_POINT_SIZE=$points \
        xvfb-run -a -s "-noreset -screen 0 ${screen}x24 -dpi 96" "$test_legibility"; then
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
