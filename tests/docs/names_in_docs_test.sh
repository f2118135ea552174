#!/usr/bin/env bash
# Fails when a document names a file or a function that the tree does not have, so that the map
# of the code cannot drift from it unseen.
#
#     names_in_docs_test.sh SOURCE_DIR DOC...
#
# What is checked, in `backticks` (and the name() calls of code blocks):
#   - a path (a word with a '/' or a file's extension) exists: from the top of the tree, or as the
#     end of the path of some file or folder in it;
#   - a function, name() or name(arguments), and a name of the kinds the code's conventions give
#     away (g_state, kConstant, PascalCase, UPPER_CASE), occurs in the code;
#   - in a table row that starts with a path, the functions of its second cell occur in that
#     file, and in one that starts with a state object, the object occurs in the file of its
#     second cell.
# Build directories, absolute paths, test names (Suite.Case) and placeholders (<name>, $VARIABLE,
# *) are left alone.
set -euo pipefail
root=$1
shift
cd "$root"

code_dirs=(src include tests tools sim bench fuzz examples cmake scripts python .ci)
mapfile -t tree < <(find "${code_dirs[@]}" docs CMakeLists.txt -not -path '*/node_modules/*' \
    \( -type f -o -type d \) 2>/dev/null)
failures=0
fail() {
    echo "$doc: $*"
    failures=$((failures + 1))
}

path_exists() {
    local word=${1%/}
    [[ -e $word ]] && return 0
    local entry
    for entry in "${tree[@]}"; do
        [[ $entry == */"$word" ]] && return 0
    done
    return 1
}

in_code() {
    grep -rqw --exclude='*.md' -- "$1" "${code_dirs[@]}" CMakeLists.txt 2>/dev/null
}

check_span() {
    local span=$1 word name
    for name in $(grep -oE '[A-Za-z_][A-Za-z0-9_]*\(' <<<"$span" | tr -d '('); do
        in_code "$name" || fail "no function $name in the code (\`$span\`)"
    done
    if [[ $span =~ ^(g_[a-z_]+|k[A-Z][A-Za-z0-9]*|[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*|[A-Z][A-Z0-9]*_[A-Z0-9_]+)$ ]]; then
        in_code "$span" || fail "no $span in the code"
    fi
    for word in $span; do
        word=${word%[,.;:)]}
        [[ $word == -* || $word == /* || $word == build* || $word == *[\<\>\$\*\(\'\"]* ]] && continue
        [[ $word =~ \.[A-Z][a-z] ]] && continue  # a test's name, Suite.Case
        [[ $word == */* || $word =~ \.(cpp|h|c|inc|md|sh|cmake|txt|json|js|py)$ ]] || continue
        path_exists "$word" || fail "no file or folder $word"
    done
}

# The backticked names of one table cell.
names_in() {
    grep -oE '`[^`]+`' <<<"$1" | tr -d '`' || true
}

check_row() {
    local line=$1
    IFS='|' read -r _ first second _ <<<"$line"
    local file names name
    file=$(names_in "$first")
    names=$(names_in "$second")
    if [[ $file == */* && -f $file ]]; then
        for name in $(grep -oE '^[A-Za-z_][A-Za-z0-9_]*\(' <<<"$names" | tr -d '('); do
            grep -qw -- "$name" "$file" || fail "$name is not in $file"
        done
    elif [[ $file =~ ^g_[a-z_]+$ && $names == */* && -f $names ]]; then
        grep -qw -- "$file" "$names" || fail "$file is not in $names"
    fi
}

for doc in "$@"; do
    [[ -f $doc ]] || { echo "no document $doc"; failures=$((failures + 1)); continue; }
    in_fence=0
    while IFS= read -r line; do
        if [[ $line == '```'* ]]; then
            in_fence=$((1 - in_fence))
            continue
        fi
        if [[ $in_fence -eq 1 ]]; then
            for name in $(grep -oE '\b[a-z_][a-z0-9_]*\(\)' <<<"$line" | tr -d '()'); do
                in_code "$name" || fail "no function $name in the code (code block)"
            done
            continue
        fi
        while IFS= read -r span; do
            [[ -n $span ]] && check_span "$span"
        done < <(names_in "$line")
        [[ $line == '|'* ]] && check_row "$line"
    done <"$doc"
done

if [[ $failures -ne 0 ]]; then
    echo "$failures name(s) not found"
    exit 1
fi
echo "every name in $* is in the tree"
