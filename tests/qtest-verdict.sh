#!/usr/bin/env bash
# Runs a QTest program (or a command that ends in one) and turns what it printed into ctest's
# verdict, so that a skipped case can never hide a failed one:
# - any FAIL! or XPASS line fails the run, whatever its exit status and whatever it skipped;
# - otherwise a failing exit status stands (77 included: a program that needs root says so);
# - a run that failed nothing but skipped a case exits 77, which ctest shows as skipped.
# Usage: qtest-verdict.sh COMMAND [ARGS...]; ctest must set SKIP_RETURN_CODE 77.
set -u
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -Eq '^(FAIL!|XPASS) +: ' "$log"; then
    if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
        echo "qtest-verdict: a case failed, although the exit status was $status"
        exit 1
    fi
    exit "$status"
fi
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
if grep -Eq '^SKIP +: ' "$log"; then
    exit 77
fi
exit 0
