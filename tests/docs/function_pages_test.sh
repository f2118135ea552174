#!/usr/bin/env bash
# Every function of the public header has a manual page of its own, and no page is left over.
#     function_pages_test.sh HEADER PAGE_DIRECTORY
set -euo pipefail
header=$1
dir=$2
declared=$(sed -n 's/^VELKCOM_API int32_t VELKCOM_CALL \([A-Za-z_0-9]*\)(.*/\1/p' "$header" | sort)
pages=$(cd "$dir" && ls -- *.3 | sed 's/\.3$//' | sort)
if [[ $declared != "$pages" ]]; then
    diff <(echo "$declared") <(echo "$pages") | sed 's/^</no page: /; s/^>/no such function: /'
    exit 1
fi
grep -q '^move_abs \\- moves the axis' "$dir/move_abs.3" || { echo "move_abs.3 has no NAME line"; exit 1; }
echo "$(wc -l <<<"$declared") functions, each with its page"
