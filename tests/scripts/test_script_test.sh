#!/usr/bin/env bash
# scripts/test on a small project of its own: --help exits 0; a run prints a short summary with
# the output of what failed and the reason of what was skipped, and none of the build's or the
# passing tests' output; a build that fails shows its output.
#     test_script_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fake=$(mktemp -d "${TMPDIR:-/tmp}/velk-test-script-XXXXXX")
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/scripts"
cp "$source_dir/scripts/test" "$source_dir/scripts/build" "$fake/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$fake/scripts/deps"
chmod +x "$fake/scripts/deps"
fail() { echo "$1"; echo "---- output:"; echo "$output"; exit 1; }

output=$("$fake/scripts/test" --help) || fail "--help did not exit with 0"
grep -q "usage: scripts/test" <<<"$output" || fail "--help printed no usage"
status=0
output=$("$fake/scripts/test" --no-such-option 2>&1) || status=$?
[[ $status -eq 2 ]] || fail "a bad option exited with $status, not 2"

cat >"$fake/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(scripted NONE)
message(STATUS "the configure talks a lot")
enable_testing()
add_test(NAME passes COMMAND sh -c "echo all is well here")
add_test(NAME fails COMMAND sh -c "echo the reason it failed; exit 1")
add_test(NAME skips_by_code COMMAND sh -c "echo noise; echo groff is not installed; exit 77")
set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_like_googletest COMMAND sh -c
    "printf 'x_test.cpp:12: Skipped\\nneeds root to make a user\\n\\n[  SKIPPED ] T.x\\n'")
set_tests_properties(skips_like_googletest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
CMAKE
status=0
output=$("$fake/scripts/test" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "a failing test exited with $status, not 1"
for want in "==== fails" "the reason it failed" "skips_by_code" "groff is not installed" \
    "skips_like_googletest" "needs root to make a user" "tests failed out of 4"; do
    grep -qF "$want" <<<"$output" || fail "no \"$want\" in the summary"
done
for unwanted in "all is well here" "noise" "the configure talks a lot" "Start "; do
    ! grep -qF "$unwanted" <<<"$output" || fail "\"$unwanted\" in the summary"
done
[[ $(wc -l <<<"$output") -le 20 ]] || fail "the summary is longer than 20 lines"

echo 'message(FATAL_ERROR "the configure said no")' >>"$fake/CMakeLists.txt"
status=0
output=$("$fake/scripts/test" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "a failed build exited with $status, not 1"
grep -qF "the configure said no" <<<"$output" || fail "the failed build's output is missing"
grep -qF "the build of build failed" <<<"$output" || fail "no word of the failed build"
echo "scripts/test prints a short summary, the failures whole and the reasons of the skips"
