#!/usr/bin/env bash
# The shared object exports exactly the functions the public header declares.
set -euo pipefail
header=$1
library=$2
declared=$(grep -oE 'VELKCOM_CALL +[A-Za-z_][A-Za-z0-9_]*\(' "$header" | sed -E 's/VELKCOM_CALL +//; s/\($//' | sort)
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWi]$/ {print $3}' | sort)
others=$(nm -D --defined-only "$library" | awk '$2 !~ /^[TtWi]$/ {print $3}' | sort)
if [[ "$declared" != "$exported" ]]; then
    echo "declared but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
    echo "exported but not declared:"; comm -13 <(echo "$declared") <(echo "$exported")
    exit 1
fi
if [[ -n "$others" ]]; then
    echo "other symbols exported:"; echo "$others"
    exit 1
fi
echo "$(echo "$declared" | wc -l) functions declared and exported, nothing else"
