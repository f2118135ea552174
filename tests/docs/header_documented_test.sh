#!/usr/bin/env bash
# Every function of the public header has a reference comment (/** ... */) right above it.
set -euo pipefail
header=$1
awk '
    /^\/\*\*/ { in_doc = 1 }
    /^\/\*[^*]/ || /^\/\*$/ { in_doc = 0 }
    /\*\/[[:space:]]*$/ { closed = in_doc; in_doc = 0; next }
    /^VELKCOM_API/ {
        match($0, /VELKCOM_CALL +[A-Za-z_][A-Za-z0-9_]*/)
        name = substr($0, RSTART + 13, RLENGTH - 13)
        sub(/^ +/, "", name)
        if (!closed) { print "undocumented: " name; bad = 1 }
        ++count
        closed = 0
        next
    }
    /^[[:space:]]+[a-z]/ { next }   # the continuation of a declaration
    /^[[:space:]]*$/ { closed = 0; next }
    { closed = 0 }
    END {
        if (bad) exit 1
        print count " functions, each with its reference comment"
    }
' "$header"
