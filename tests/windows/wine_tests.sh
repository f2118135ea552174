#!/usr/bin/env bash
# Runs the Windows tests of one build (64-bit or 32-bit) under wine, against the Linux
# simulator on a pty that a COM port of a private wine prefix points at.
#
#     tests/windows/wine_tests.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
#
# The prefix lives in a temporary directory for this run only: its named objects, its Windows
# directory (so ZINTSIO.INI) and its COM ports belong to no other run.
set -euo pipefail
win_build=$(cd "$1" && pwd)
linux_build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
sim=$linux_build/sim/velkcom-sim
[[ -x $sim ]] || { echo "no simulator at $sim (build the Linux tree first)"; exit 1; }
command -v wine >/dev/null || { echo "wine is not installed (scripts/deps --with-windows)"; exit 1; }

work=$(mktemp -d /tmp/velkcom-wine.XXXXXX)
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== wine prefix in $work"
wineboot -i >"$work/wineboot.log" 2>&1
wineserver -w
# The server prints a large table when a pty it holds closes: keep it out of the output.
wineserver -p 2>>"$work/wineserver.log"
# The first program after a server start leaves services holding its streams: a throw-away one.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# Without links, COM1 to COM4 fall back to the machine's serial devices.
for n in 1 2 3 4; do ln -sfn /dev/null "$WINEPREFIX/dosdevices/com$n"; done

# The programs find the DLL beside them.
bin=$work/bin
mkdir -p "$bin"
cp "$win_build/src/velkcom.dll" "$win_build"/wine_*.exe "$bin/"
dll='velkcom.dll'

failed=0
pass() { echo "PASS $1"; }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }

# start_sim N ARGS...: a simulator behind COMn, its frame log in $work/simN.log.
start_sim() {
    local n=$1
    shift
    local link=$WINEPREFIX/dosdevices/com$n
    rm -f "$link"
    "$sim" --link "$link" --log "$@" >"$work/sim$n.out" 2>"$work/sim$n.log" &
    pids+=($!)
    for _ in $(seq 1 200); do [[ -e $link ]] && return 0; sleep 0.05; done
    echo "simulator for COM$n did not start"; return 1
}

run() {  # run NAME PROGRAM ARGS...: a wine program's output to $work/NAME.log
    local name=$1
    shift
    if (cd "$bin" && timeout 300 wine "$@" </dev/null >"$work/$name.log" 2>&1); then
        pass "$name"
    else
        fail "$name"; sed 's/^/    /' "$work/$name.log"
    fi
}

# ---- link up, every kind of call, close, close with break, reopen --------------------------
start_sim 5 --count 2
run link-and-commands wine_api_test.exe link COM5
# The init sequence on the wire: the five frames for each listed axis.
for frame in ptrw T4 W4; do
    if grep -q "$frame" "$work/sim5.log"; then pass "init frame $frame on the wire"; else
        fail "init frame $frame on the wire"; head -20 "$work/sim5.log"; fi
done

# ---- ZINTSIO.INI from the Windows directory ---------------------------------------------------
start_sim 6 --count 1
printf '[SYSTEM]\r\nPORT=COM6\r\nNRT=2\r\nAXIS=00\r\n' >"$WINEPREFIX/drive_c/windows/ZINTSIO.INI"
run ini-from-windows-directory wine_api_test.exe ini
rm -f "$WINEPREFIX/drive_c/windows/ZINTSIO.INI"

# ---- channels across processes -----------------------------------------------------------------
holders=()
release=$work/release
hold() {  # hold LOG: a wine process holding a channel until $release exists
    (cd "$bin" && exec wine wine_load_test.exe hold "$dll" 'Z:'"${release//\//\\}") \
        </dev/null >"$1" 2>&1 &
    holders+=($!)
    for _ in $(seq 1 400); do [[ -s $1 ]] && return 0; sleep 0.05; done
}
claimed() { cat "$1" | tr -d '\r'; }
hold "$work/hold0"
hold "$work/hold1"
if [[ $(claimed "$work/hold0") == 0 && $(claimed "$work/hold1") == 1 ]]; then
    pass "two processes claim channels 0 and 1"
else
    fail "two processes claim channels 0 and 1: $(claimed "$work/hold0") $(claimed "$work/hold1")"
fi
for n in $(seq 2 15); do hold "$work/hold$n"; done
hold "$work/hold16"
got=$(for n in $(seq 0 15); do claimed "$work/hold$n"; done | sort -u | wc -l)
if [[ $got -eq 16 && $(claimed "$work/hold16") == none ]]; then
    pass "sixteen processes hold sixteen channels, a seventeenth gets none"
else
    fail "sixteen plus one: $got distinct, seventeenth $(claimed "$work/hold16")"
fi
touch "$release"
for pid in "${holders[@]}"; do { wait "$pid"; } 2>/dev/null || true; done
holders=()
rm -f "$release"

# A holder killed with SIGKILL: its channel is free for the next process.
hold "$work/victim"
victim_channel=$(claimed "$work/victim")
# The process of this run's holder (its release file names this run's directory).
victim_pid=$(pgrep -f "wine_load_test.exe hold .*${work##*/}" | head -1 || true)
if [[ -n $victim_pid ]]; then kill -KILL "$victim_pid"; fi
sleep 0.5
hold "$work/next"
if [[ $(claimed "$work/next") == "$victim_channel" && $victim_channel == 0 ]]; then
    pass "a killed holder's channel is free for the next"
else
    fail "killed holder: had $victim_channel, next got $(claimed "$work/next")"
fi
touch "$release"
for pid in "${holders[@]}"; do { wait "$pid"; } 2>/dev/null || true; done
holders=()
rm -f "$release"

# ---- FreeLibrary in a loop ---------------------------------------------------------------------
run unload-100-times wine_load_test.exe unload "$dll" 100
run unload-100-times-with-link-up wine_load_test.exe unload "$dll" 100 COM5

echo "== $failed failed"
[[ $failed -eq 0 ]]
