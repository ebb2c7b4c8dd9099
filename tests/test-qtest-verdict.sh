#!/bin/bash
# Tests qtest-verdict.sh: for each way a test program can end, the status ctest then sees.
# 77 is ctest's skip; any other non-zero status is a failure.
set -u
verdict=$(dirname "$(readlink -f "$0")")/qtest-verdict.sh

passed=0
failed=0
# check NAME EXPECTED SCRIPT: EXPECTED is 0, 77 or "fail" (any status but 0 and 77).
check() {
    local name=$1 expected=$2 script=$3 status
    "$verdict" bash -c "$script" >/dev/null 2>&1
    status=$?
    local got=$status
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        got=fail
    fi
    if [ "$got" = "$expected" ]; then
        echo "PASS: $name"
        passed=$((passed + 1))
    else
        echo "FAIL: $name: expected $expected, got status $status" >&2
        failed=$((failed + 1))
    fi
}

pass_line='echo "PASS   : T::a()"'
skip_line='echo "SKIP   : T::b() needs root"'
fail_line='echo "FAIL!  : T::c() Compared values are not the same"'

check "all passed" 0 "$pass_line; exit 0"
check "a case skipped" 77 "$pass_line; $skip_line; exit 0"
check "a case failed" fail "$pass_line; $fail_line; exit 1"
check "one case skipped, another failed" fail "$skip_line; $fail_line; exit 1"
check "failed and skipped, yet exit status 0" fail "$skip_line; $fail_line; exit 0"
check "77 cases failed: the exit status says skip" fail "$fail_line; $skip_line; exit 77"
check "a failure on standard error" fail "$skip_line; $fail_line >&2; exit 1"
check "an unexpected pass" fail "$skip_line; echo 'XPASS  : T::d() should fail'; exit 1"
check "the program needs root and says so" 77 "echo 'needs root'; exit 77"
check "the program crashed after a skip" fail "$skip_line; kill -SEGV \$\$"
check "the program could not run" fail "exit 127"
check "SKIP inside a message is no skip" 0 "echo 'QDEBUG : T::a() SKIP   : x'; exit 0"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
