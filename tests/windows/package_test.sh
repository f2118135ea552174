#!/usr/bin/env bash
# The zip of a Windows build, as a Windows user gets it: what it holds, a version resource in
# every binary, binaries without DWARF and each with its PDB beside it (the one the binary
# names), the PE's minimum Windows version 6.0, and an import library whose members carry no
# build path and that MSVC's linker takes (under /SAFESEH on x86).
#
#     package_test.sh ZIP VERSION
set -euo pipefail
zip=$1
version=$2
for tool in unzip wrestool llvm-readobj llvm-pdbutil llvm-ar lld-link clang python3; do
    command -v "$tool" >/dev/null || { echo "no $tool (scripts/deps --with-windows)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

echo "== $(basename "$zip")"
unzip -l "$zip"
unzip -q "$zip" -d "$work"
top=$work/$(basename "$zip" .zip)
binaries=(bin/velkcom.dll bin/velkctl.exe bin/velkcom-demo.exe)
for file in "${binaries[@]}" bin/velkcom.pdb bin/velkctl.pdb bin/velkcom-demo.pdb lib/velkcom.lib \
    lib/velkcom.def include/velkcom.h include/velkcom_text.h LICENSE.txt README.txt; do
    [[ -s $top/$file ]] || fail "no $file in the zip"
done

# The strings of a version resource (wrestool's raw VS_VERSIONINFO), one "key=value" a line.
version_strings() {
    wrestool -x --raw -t16 "$1" | python3 -c '
import sys
data = sys.stdin.buffer.read()
def block(at):  # one VS_VERSIONINFO node: its key, its text value and its children
    length, value_length, kind = (int.from_bytes(data[at + i:at + i + 2], "little") for i in (0, 2, 4))
    end_key = at + 6
    while end_key < len(data) and data[end_key:end_key + 2] != b"\0\0":
        end_key += 2
    key = data[at + 6:end_key].decode("utf-16-le")
    here = (end_key + 2 + 3) & ~3
    if length == 0:
        sys.exit("not a version resource")
    if kind == 1 and value_length:
        print(key + "=" + data[here:here + 2 * value_length].decode("utf-16-le").rstrip("\0"))
        return at + length
    child = (here + value_length + 3) & ~3
    while child < at + length:
        child = (block(child) + 3) & ~3
    return at + length
block(0)'
}

for file in "${binaries[@]}"; do
    path=$top/$file
    name=$(basename "$file")
    strings=$(version_strings "$path" || true)
    for pair in "FileVersion=$version" "ProductVersion=$version" "ProductName=VELKCOM" \
        "OriginalFilename=$name"; do
        grep -qxF "$pair" <<<"$strings" || fail "$name: no $pair in its version resource"
    done
    for key in CompanyName LegalCopyright FileDescription; do
        grep -qE "^$key=.+" <<<"$strings" || fail "$name: no $key in its version resource"
    done
    headers=$(llvm-readobj --file-headers "$path")
    for field in MajorOperatingSystemVersion MajorSubsystemVersion; do
        grep -qE "$field: 6$" <<<"$headers" || fail "$name: $field is not 6"
    done
    for field in MinorOperatingSystemVersion MinorSubsystemVersion; do
        grep -qE "$field: 0$" <<<"$headers" || fail "$name: $field is not 0"
    done
    if llvm-readobj --sections "$path" | grep -q 'Name: \.debug_'; then
        fail "$name carries DWARF"
    fi
    # The PDB that the binary names (without a directory, so found beside it) is the one there.
    pdb=${name%.*}.pdb
    named=$(llvm-readobj --coff-debug-directory "$path")
    grep -qE "PDBFileName: $pdb$" <<<"$named" || fail "$name names no $pdb"
    guid=$(sed -nE 's/.*PDBGUID: \((.*)\)/\1/p' <<<"$named" | python3 -c '
import sys
b = bytes.fromhex(sys.stdin.read())
print("{%08X-%04X-%04X-%s-%s}" % (int.from_bytes(b[0:4], "little"), int.from_bytes(b[4:6], "little"),
      int.from_bytes(b[6:8], "little"), b[8:10].hex().upper(), b[10:16].hex().upper()))')
    age=$(sed -nE 's/.*PDBAge: ([0-9]+)/\1/p' <<<"$named")
    summary=$(llvm-pdbutil dump --summary "$top/bin/$pdb")
    grep -qF "GUID: $guid" <<<"$summary" && grep -qE "Age: $age$" <<<"$summary" ||
        fail "$pdb is not the PDB of $name (it names $guid, age $age)"
done

# The import library: members named after the DLL, not after a file of the build.
if llvm-ar t "$top/lib/velkcom.lib" | grep -q '[/\\]'; then
    fail "import library members carry a path: $(llvm-ar t "$top/lib/velkcom.lib" | sort -u | head -3)"
fi
grep -cE '@[0-9]+\s*$' "$top/lib/velkcom.def" | grep -qx 84 || fail "velkcom.def: not 84 ordinals"

# A C caller built and linked as Visual Studio does (clang-cl's target and lld-link), with
# /SAFESEH where it applies (x86, where it is MSVC's default).
machine=$(llvm-readobj --file-headers "$top/bin/velkcom.dll" | sed -nE 's/^Arch: //p')
case $machine in
    i386) target=i686-pc-windows-msvc link=(/machine:x86 /safeseh) ;;
    x86_64) target=x86_64-pc-windows-msvc link=(/machine:x64) ;;
    *) fail "unknown machine $machine"; exit 1 ;;
esac
cat >"$work/caller.c" <<'EOF'
#include <velkcom.h>
static int32_t axes[16];
int start(void) {
    return init_velk_config("COM3", 20, 2, 0, 0, axes) + move_abs(0, 100) + get_velk_state();
}
EOF
if clang --target=$target -ffreestanding -I "$top/include" -c "$work/caller.c" -o "$work/caller.obj" &&
    lld-link "${link[@]}" /entry:start /subsystem:console /nodefaultlib "$work/caller.obj" \
        "$top/lib/velkcom.lib" /out:"$work/caller.exe" >"$work/link.log" 2>&1; then
    echo "a caller links with lld-link ${link[*]}"
else
    fail "a caller does not link with lld-link ${link[*]}"
    cat "$work/link.log"
fi
[[ $failed -eq 0 ]] && echo "PASS $(basename "$zip")"
exit $failed
