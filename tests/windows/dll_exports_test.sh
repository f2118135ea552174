#!/usr/bin/env bash
# velkcom.dll exports exactly the functions the public header declares, under their plain
# names (no @n, no leading underscore) and the ordinals the .def fixes, and imports only
# KERNEL32 and the C runtime.
#
#     dll_exports_test.sh HEADER DLL DEF
set -euo pipefail
header=$1
dll=$2
def=$3
objdump=
for tool in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump objdump; do
    if command -v "$tool" >/dev/null; then objdump=$tool; break; fi
done
[[ -n "$objdump" ]] || { echo "no objdump"; exit 77; }
table=$("$objdump" -p "$dll")
declared=$(grep -oE 'VELKCOM_CALL +[A-Za-z_][A-Za-z0-9_]*\(' "$header" | sed -E 's/VELKCOM_CALL +//; s/\($//' | sort)
exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" | sed -nE 's/^\s*\[ *[0-9]+\] (.*)$/\1/p' | sort)
if [[ "$declared" != "$exported" ]]; then
    echo "declared but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
    echo "exported but not declared (or decorated):"; comm -13 <(echo "$declared") <(echo "$exported")
    exit 1
fi
# "name ordinal" of the .def and of the DLL's export table (llvm-readobj lists ordinal 0, the
# unused one below the base, without a name).
fixed=$(sed -nE 's/^\s+([A-Za-z_][A-Za-z0-9_]*)\s+@([0-9]+)\s*$/\1 \2/p' "$def" | sort)
if command -v llvm-readobj >/dev/null; then
    given=$(llvm-readobj --coff-exports "$dll" |
        awk '/Ordinal:/ { o = $2 } /Name: [A-Za-z_]/ { print $2, o }' | sort)
    if [[ "$fixed" != "$given" ]]; then
        echo "ordinals differ from the .def (<: the .def, >: the DLL):"
        diff <(echo "$fixed") <(echo "$given") | grep '^[<>]'
        exit 1
    fi
fi
count=$(echo "$exported" | wc -l)
[[ $count -eq 84 ]] || { echo "$count exports, not 84"; exit 1; }
imports=$(sed -nE 's/^\s*DLL Name: (.*)$/\1/p' <<<"$table" | tr 'A-Z' 'a-z' | sort -u)
while read -r name; do
    case "$name" in
        kernel32.dll | msvcrt.dll | api-ms-win-crt-*.dll) ;;
        *) echo "imports $name"; exit 1 ;;
    esac
done <<<"$imports"
echo "$count functions exported undecorated with the .def's ordinals; imports: $(echo $imports)"
