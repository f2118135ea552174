#!/usr/bin/env bash
# scripts/demo, scripts/test and scripts/build configure build/ with the same options, so that
# none of them makes the others rebuild: cmake and ctest stand-ins record what they are asked.
#     one_configuration_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fake=$(mktemp -d "${TMPDIR:-/tmp}/velk-one-config-XXXXXX")
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/root/scripts" "$fake/root/build" "$fake/bin"
cp "$source_dir/scripts/test" "$source_dir/scripts/build" "$source_dir/scripts/demo" \
    "$fake/root/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$fake/root/scripts/deps"
printf '#!/bin/sh\n[ "$1" = -S ] && echo "$@" >>"%s"\nexit 0\n' "$fake/configured" >"$fake/bin/cmake"
printf '#!/bin/sh\nexit 0\n' >"$fake/bin/ctest"
chmod +x "$fake/root/scripts/deps" "$fake/bin/cmake" "$fake/bin/ctest"

configured_by() {
    rm -f "$fake/configured"
    PATH=$fake/bin:$PATH "$@" >/dev/null 2>&1 || true
    cat "$fake/configured"
}
demo=$(configured_by "$fake/root/scripts/demo" --help)
test=$(configured_by "$fake/root/scripts/test" --quick)
build=$(configured_by "$fake/root/scripts/build")
[[ -n $demo ]] || { echo "scripts/demo configured nothing"; exit 1; }
if [[ $demo != "$test" || $test != "$build" ]]; then
    printf 'configured differently:\n  demo:  %s\n  test:  %s\n  build: %s\n' "$demo" "$test" "$build"
    exit 1
fi
echo "one configuration of build/: $demo"
