#!/usr/bin/env bash
# Where Doxygen is missing, configuring says that no HTML reference is built, and the docs
# target fails with a message that says why (not with an error of the shell).
#     docs_without_doxygen_test.sh SOURCE_DIR GENERATOR
set -euo pipefail
source_dir=$1
generator=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velk-no-doxygen-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
configured=$(cmake -S "$source_dir" -B "$scratch" -G "$generator" -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON \
    -DBUILD_TESTING=OFF -DVELKCOM_BUILD_BENCH=OFF 2>&1) || { echo "$configured"; exit 1; }
grep -q "Doxygen not found: the HTML reference is neither built nor installed" <<<"$configured" ||
    { echo "configuring said nothing of the missing Doxygen:"; echo "$configured"; exit 1; }
status=0
built=$(cmake --build "$scratch" --target docs 2>&1) || status=$?
[[ $status -ne 0 ]] || { echo "the docs target succeeded without Doxygen"; exit 1; }
grep -q "docs: Doxygen is not installed" <<<"$built" || { echo "no reason given:"; echo "$built"; exit 1; }
! grep -qi "syntax error" <<<"$built" || { echo "the shell failed:"; echo "$built"; exit 1; }
echo "without Doxygen the docs target says why it fails"
