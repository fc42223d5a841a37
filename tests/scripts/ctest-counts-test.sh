#!/usr/bin/env bash
# scripts/ctest-counts against the output of a real ctest: a small project of its own whose
# tests pass, fail, skip and cannot start, run once and then twice in one output (a suite
# that runs ctest twice).
set -euo pipefail
counts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(counted NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME passes.too COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME cannot.start COMMAND /nonexistent/tamberlow-test-program)
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null
(cd "$work/build" && ctest >"$work/once" 2>&1) || true

status=0
expect() {  # WHAT EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: expected '$2', got '$3'" >&2
        status=1
    fi
}
expect "one run" "2 2 1" "$("$counts" <"$work/once")"
expect "two runs" "4 4 2" "$(cat "$work/once" "$work/once" | "$counts")"
expect "no ctest at all" "0 0 0" "$(echo "make: *** [all] Error 2" | "$counts")"
exit $status
