#!/bin/bash
# `vendlink decode` on a capture a tool wrote: vendbox records the MDB bus
# between its simulated controller and the PC's coin changer (vendlink
# changer, a second process), with a coin and a bus reset the control
# interface asks for; the decoded file must show them, as text and as
# JSON, from a file and from a pipe, and a broken file must be named.
# Waits are generous limits, not timing checks.
set -eu
cli=$1
vendbox=$2
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"
trap 'jobs_left=$(jobs -p); [ -z "$jobs_left" ] || kill -KILL $jobs_left 2>/dev/null; rm -rf "$work" "$atoms"' EXIT

decode() { "$cli" "$work/rt" decode "$@"; }

cap=$work/bus.pcap
"$vendbox" --vmc changer --pcap "$cap" --runtime-dir "$work/rt" >"$work/box" 2>&1 &
box=$!
wait_for "box 1: socket" 1 "$work/box"
mkfifo "$work/keys"
"$cli" "$work/rt" changer --index 0 <"$work/keys" >"$work/out" 2>&1 &
changer=$!
exec 3>"$work/keys"
wait_for "changer running"
wait_state "vmc_changer: .*stage ready"
printf 3 >&3  # a coin of 0.50
wait_state "vmc: credit 50 "
ctl vmc reset bus
wait_state "vmc events: bus reset"
# Set up again after the reset: its second "ready".
wait_state "vmc events: ready" 2
printf q >&3
wait "$changer"
exec 3>&-
kill -TERM "$box"
wait "$box"

decode "$cap" >"$work/text"
for line in "VMC -> changer RESET" "changer -> VMC" "coins deposited: type 2" "bus reset"; do
    grep -q -- "$line" "$work/text" || { echo "decode shows no '$line'"; cat "$work/text"; exit 1; }
done
# The reset comes after the coin, and the changer is set up again after it.
awk '/coins deposited/ { coin = NR } /bus reset/ { reset = NR } /VMC -> changer SETUP/ { again = NR }
     END { exit !(coin && reset > coin && again > reset) }' "$work/text"

decode --json "$cap" >"$work/json"
[ "$(wc -l <"$work/json")" -eq "$(wc -l <"$work/text")" ]
if grep -v '^{"time_us":[0-9]*,"offset_us":[0-9]*,"from":"[a-z]*",.*}$' "$work/json"; then
    echo "lines that are not a JSON object of a message"; exit 1
fi
grep -q '"from":"bus".*"bus_reset":true.*"text":"bus reset' "$work/json"

# From a pipe, the same.
decode - <"$cap" | cmp - "$work/text"

# A file cut short: the whole packets before the cut, then the reason.
size=$(stat -c %s "$cap")
head -c $((size - 3)) "$cap" >"$work/cut.pcap"
code=0
decode "$work/cut.pcap" >"$work/cut" 2>"$work/err" || code=$?
[ "$code" -eq 1 ] && [ -s "$work/err" ] && grep -q "bus reset" "$work/cut" ||
    { echo "cut file: status $code"; cat "$work/err"; exit 1; }
# Not a capture, no such file, no file: named, status 1, 1 and 2.
for file in "$work/text" "$work/none.pcap"; do
    code=0
    decode "$file" >/dev/null 2>"$work/err" || code=$?
    [ "$code" -eq 1 ] && grep -q "vendlink decode: $file: " "$work/err" || { cat "$work/err"; exit 1; }
done
code=0
decode 2>/dev/null || code=$?
[ "$code" -eq 2 ]
echo ok
