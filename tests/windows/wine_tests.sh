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
    # VELKCOM_KEEP_WINE_RUN=1 keeps the logs and the prefix to look at.
    if [[ -n ${VELKCOM_KEEP_WINE_RUN:-} ]]; then echo "== kept $work"; else rm -rf "$work"; fi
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
cp "$win_build/src/velkcom.dll" "$win_build"/wine_*.exe "$win_build/tools/velkctl.exe" \
    "$win_build/examples/velkcom-demo.exe" "$bin/"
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

# sent N: "AXIS COMMAND" of the frames in simulator N's log, in order.
sent() { awk '$3 == "axis" { print $4 " " $5 }' "$work/sim$1.log"; }

# ---- the wire cases: every command form and operation, its frame and its answer ---------------
# The simulator answers each row's request as the row says.
(cd "$bin" && wine wine_exchange_test.exe answers </dev/null 2>/dev/null) | tr -d '\r' \
    >"$work/answers.txt"
start_sim 7 --axes 0-3,10,11 --answers "$work/answers.txt"
run forms wine_exchange_test.exe forms COM7
# The program prints the frames it expects; they are the last ones the simulator received.
tr -d '\r' <"$work/forms.log" | grep -E '^[0-9]+ ' >"$work/forms.expected" || true
expected=$(wc -l <"$work/forms.expected")
if [[ $expected -gt 50 ]] && diff <(sent 7 | tail -n "$expected") "$work/forms.expected" \
    >"$work/forms.diff"; then
    pass "every form and operation sends its characters to its axis"
else
    fail "forms on the wire ($expected expected; simulator's log, then the expected)"
    sed 's/^/    /' "$work/forms.diff"
fi

# ---- late answers: never taken for a later command ------------------------------------------------
start_sim 8 --count 2 --fault late,axis=1,param=350
run late-answers-go-to-no-later-command wine_exchange_test.exe late COM8
start_sim 9 --count 4 --fault late,rate=0.05,param=350,seed=7 --fault silent,rate=0.05,seed=11
run late-and-lost-answers-four-threads wine_exchange_test.exe shuffle COM9

# ---- receive time-outs: 1000 ms for V6 in one attempt, 100 ms per attempt for R4 -----------------
start_sim 10 --count 2 --fault late,axis=1,param=500
run receive-timeouts wine_exchange_test.exe timeouts COM10
v6=$(sent 10 | grep -c '^1 V6' || true)
r4=$(sent 10 | grep -c '^1 R4' || true)
if [[ $v6 -eq 1 && $r4 -eq 3 ]]; then
    pass "V6 is answered within its one attempt, R4 times out in each of three"
else
    fail "receive time-outs: $v6 V6 frames (1 expected), $r4 R4 frames (3 expected)"
    sent 10 | tail -8 | sed 's/^/    /'
fi

# ---- velkctl.exe and the demo on a COM port ---------------------------------------------------------
start_sim 11 --count 2 --servo-on --time-scale 10
run velkctl-status velkctl.exe --port COM11 --axes 0 status
if tr -d '\r' <"$work/velkctl-status.log" | grep -qE '^ +0 +0x[0-9A-F]{8} .* servo '; then
    pass "velkctl.exe shows axis 0 with its servo on"
else fail "velkctl.exe status: no axis 0"; sed 's/^/    /' "$work/velkctl-status.log"; fi
run velkctl-mem velkctl.exe --port COM11 --axes 0,1 mem read 1 0x40
# A table file written twice (the second replaces the first), then written back to the drive.
run velkctl-param-read velkctl.exe --port COM11 --axes 0 param read 0 params.txt --addr 0x100-0x103
run velkctl-param-read-again velkctl.exe --port COM11 --axes 0 param read 0 params.txt \
    --addr 0x100-0x107
run velkctl-param-write velkctl.exe --port COM11 --axes 0 param write 0 params.txt
lines=$(grep -c '^0x' "$bin/params.txt" || true)
leftovers=$(find "$bin" -name '.params.txt.velkctl-*' | wc -l)
if [[ $lines -eq 8 && $leftovers -eq 0 ]]; then pass "velkctl.exe replaces a table file"
else fail "velkctl.exe table file: $lines words (8 expected), $leftovers temporary files left"; fi
if (cd "$bin" && wine velkctl.exe --sim 2 status </dev/null >"$work/velkctl-sim.log" 2>&1); then
    fail "velkctl.exe --sim was taken"
elif tr -d '\r' <"$work/velkctl-sim.log" | grep -q 'simulator, which runs on Linux only'; then
    pass "velkctl.exe refuses --sim with a reason"
else
    fail "velkctl.exe --sim: $(cat "$work/velkctl-sim.log")"
fi
run demo velkcom-demo.exe --port COM11 --axes 0,1 --quick --limit 25
if (cd "$bin" && wine velkcom-demo.exe --quick </dev/null >"$work/demo-nosim.log" 2>&1); then
    fail "velkcom-demo.exe ran without a port"
elif tr -d '\r' <"$work/demo-nosim.log" | grep -q 'give --port COM5'; then
    pass "velkcom-demo.exe without --port says why"
else
    fail "velkcom-demo.exe without --port: $(cat "$work/demo-nosim.log")"
fi

if (cd "$bin" && wine velkcom-demo.exe --version </dev/null 2>&1 | tr -d '\r' |
    grep -qxE 'velkcom-demo [0-9]+\.[0-9]+\.[0-9]+'); then
    pass "velkcom-demo.exe --version"
else fail "velkcom-demo.exe --version"; fi
if (cd "$bin" && wine velkctl.exe --help </dev/null 2>&1 | grep -q serve); then
    fail "velkctl.exe --help lists serve, which Windows builds lack"
else pass "velkctl.exe --help lists only what it has"; fi
run velkctl-trace velkctl.exe --port COM11 --axes 0 --trace status
if tr -d '\r' <"$work/velkctl-trace.log" | grep -q 'init step=start port=COM11'; then
    pass "velkctl.exe --trace shows the library's trace"
else fail "velkctl.exe --trace"; sed 's/^/    /' "$work/velkctl-trace.log"; fi

# A port that does not exist, and one that Windows refuses (a directory: access denied), each
# with the system's reason and a hint in velkctl.exe's words.
mkdir -p "$work/not-a-port"
ln -sfn "$work/not-a-port" "$WINEPREFIX/dosdevices/com13"
refused() {  # refused NAME PORT WHAT...: velkctl.exe fails on PORT and says each WHAT
    local name=$1 port=$2
    shift 2
    (cd "$bin" && wine velkctl.exe --port "$port" --axes 0 status </dev/null >"$work/$name.log" 2>&1) &&
        { fail "$name: velkctl.exe succeeded"; return; }
    for what in "$@"; do
        tr -d '\r' <"$work/$name.log" | grep -qF "$what" ||
            { fail "$name: no \"$what\""; sed 's/^/    /' "$work/$name.log"; return; }
    done
    pass "$name"
}
refused "velkctl.exe names why a missing port fails" COM30 'port: CreateFile COM30: ' \
    'hint: is the COM number right? see Device Manager'
refused "velkctl.exe names why a refused port fails" COM13 'port error -1' \
    'port: CreateFile COM13: ' 'hint: is the port open in another program?'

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

# ---- failing system calls: a clean refusal, then a working link in the same process ---------
# Each case in a process of its own, so that what one leaves cannot hide what the next does.
start_sim 12 --count 1
cases=$(cd "$bin" && wine wine_failures_test.exe list </dev/null 2>/dev/null | tr -d '\r')
[[ -n $cases ]] || fail "wine_failures_test.exe lists no cases"
for case in $cases; do
    run "$case" wine_failures_test.exe "$case" COM12
done

# ---- FreeLibrary in a loop ---------------------------------------------------------------------
run unload-100-times wine_load_test.exe unload "$dll" 100
run unload-100-times-with-link-up wine_load_test.exe unload "$dll" 100 COM5

# ---- loads and unloads a random moment apart, in many processes at once -----------------------
# Each process has a namespace of its own, so that all of them claim channel 0 at once. A
# watchdog tells a hang (an unload that never returns) from a crash and from a failed check.
race_processes=${VELKCOM_RACE_PROCESSES:-12}
race_rounds=${VELKCOM_RACE_ROUNDS:-300}
race() {  # race NAME ROUNDS SEED [PORT]: one process of the race, its verdict in $work/NAME.rc
    local name=$1 rounds=$2 seed=$3
    shift 3
    local rc=0
    (cd "$bin" && VELKCOM_NAMESPACE="race$seed" timeout 240 wine wine_load_test.exe race "$dll" \
        "$rounds" "$seed" "$@" </dev/null >"$work/$name.log" 2>&1) || rc=$?
    echo "$rc" >"$work/$name.rc"
}
race_started=$(date +%s)
race_pids=()
for n in $(seq 1 "$race_processes"); do
    race "race$n" "$race_rounds" "$n" &
    race_pids+=($!)
done
# The link asked for, then unloaded while it comes up, is up, or has failed (no COM30).
race race-link 30 101 COM5 &
race_pids+=($!)
race race-failing-port 30 102 COM30 &
race_pids+=($!)
wait "${race_pids[@]}"
hangs=0 crashes=0 checks=0
for log in "$work"/race*.rc; do
    case $(cat "$log") in
        0) ;;
        124) hangs=$((hangs + 1)) ;;
        1) checks=$((checks + 1)) ;;
        *) crashes=$((crashes + 1)) ;;
    esac
done
summary="$race_processes processes x $race_rounds rounds and two with a link, in \
$(($(date +%s) - race_started)) s: $hangs hung, $crashes crashed, $checks failed a check"
if [[ $hangs -eq 0 && $crashes -eq 0 && $checks -eq 0 ]]; then
    pass "load and unload race: $summary"
else
    fail "load and unload race: $summary"
    for log in "$work"/race*.rc; do
        [[ $(cat "$log") == 0 ]] || { echo "    ${log%.rc}: exit $(cat "$log")"; tail -5 "${log%.rc}.log" | sed 's/^/    /'; }
    done
fi

echo "== $failed failed"
[[ $failed -eq 0 ]]
