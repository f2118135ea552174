#!/usr/bin/env bash
# The bash completion of velkctl offers what the command line accepts at each place.
set -uo pipefail
source "$1"
status=0

# expect "WORDS..." -- "CANDIDATES that must be offered..."; the last word is completed.
expect() {
    local line=$1
    shift
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _velkctl velkctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local want
    for want in "$@"; do
        if [[ " ${COMPREPLY[*]} " != *" $want "* ]]; then
            echo "\"$line\": \"$want\" not offered (got: ${COMPREPLY[*]})"
            status=1
        fi
    done
}

# refuse "WORDS..." "CANDIDATE that must not be offered"
refuse() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _velkctl velkctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    if [[ " ${COMPREPLY[*]} " == *" $2 "* ]]; then
        echo "\"$1\": \"$2\" offered"
        status=1
    fi
}

expect "velkctl " up scan status move mem param point frames serve mqtt help
expect "velkctl --sim 4 serve --" --listen --allow-remote
expect "velkctl --port /dev/ttyUSB0 mqtt --" --broker --machine --credentials --ca --cert --key --rate
expect "velkctl st" status stop
expect "velkctl --" --port --sim --baud --axes --json --version --help
expect "velkctl --baud " 4 5 6 17 19 20 9600 115200
expect "velkctl --baud = 11" 115200
expect "velkctl --sim = 4 " status move
expect "velkctl --port = /dev/null servo 1 " on off
expect "velkctl --sim 4 " status move
expect "velkctl --sim 4 servo " 0 15
expect "velkctl --sim 4 servo 1 " on off
expect "velkctl mem " read write
expect "velkctl --json param " read write
expect "velkctl param read 0 --" --addr
expect "velkctl move 1 100 --" --wait --timeout
expect "velkctl jog 1 500 --" --for
expect "velkctl status --" --watch --count --interval
expect "velkctl help " move status
refuse "velkctl --sim 4 servo 1 " 3
refuse "velkctl param write 0 --" --addr
[[ $status -eq 0 ]] && echo "completion offers what velkctl takes"
exit $status
