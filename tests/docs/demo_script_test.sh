#!/usr/bin/env bash
# scripts/demo shows the build's output when the build fails, and only then: a cmake that fails
# stands in for a broken build.
set -euo pipefail
root=$1
fake=$(mktemp -d "${TMPDIR:-/tmp}/velk-demo-script-XXXXXX")
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\necho "the compiler said: line 7: error" >&2\nexit 1\n' >"$fake/cmake"
chmod +x "$fake/cmake"
status=0
output=$(PATH=$fake:$PATH "$root/scripts/demo" 2>&1) || status=$?
if [[ $status -eq 0 ]]; then echo "scripts/demo succeeded with a failing build"; exit 1; fi
grep -q "the compiler said: line 7: error" <<<"$output" || { echo "no build output in: $output"; exit 1; }
grep -q "scripts/demo: the build failed" <<<"$output" || { echo "no failure line in: $output"; exit 1; }
echo "a failed build shows its output"
