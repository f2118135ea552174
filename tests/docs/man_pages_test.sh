#!/usr/bin/env bash
# The manual pages render without a warning from groff. Skipped (77) where groff is missing.
#     man_pages_test.sh PAGE_OR_DIRECTORY...   (a directory: every page in it)
set -euo pipefail
command -v groff >/dev/null || { echo "groff is not installed"; exit 77; }
pages=()
for arg in "$@"; do
    if [[ -d $arg ]]; then pages+=("$arg"/*.[1-9]); else pages+=("$arg"); fi
done
set -- "${pages[@]}"
status=0
for page in "$@"; do
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    if [[ -n $warnings ]]; then
        echo "$page:"; echo "$warnings"
        status=1
    fi
    text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
        grep -q "^$section" <<<"$text" || { echo "$page: no $section section"; status=1; }
    done
done
[[ $status -eq 0 ]] && echo "$# pages render cleanly"
exit $status
