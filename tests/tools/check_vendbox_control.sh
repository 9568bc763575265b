#!/bin/bash
# The simulated machine driven from outside, as a user's test would: one
# process (vendbox ctl) inserts coins, a bill and a card through the
# control socket while another (vendlink vmc, through libvendlink) runs the
# MDB master families and must see each exactly once; then the simulated
# controller asks a vend that must reach a cashless device role.  Waits are
# generous limits, not timing checks.
set -eu
cli=$1
vendbox=$2
# shellcheck source=tool_test_lib.sh
. "$(dirname "$0")/tool_test_lib.sh"
trap 'jobs_left=$(jobs -p); [ -z "$jobs_left" ] || kill -KILL $jobs_left 2>/dev/null; rm -rf "$work" "$atoms"' EXIT

# count TEXT FILE: lines of FILE holding TEXT.
count() { grep -c -- "$1" "$2" || true; }

# --- Peripherals driven from outside, the PC as their controller ---
"$vendbox" --changer --bill --cashless --runtime-dir "$work/rt" >"$work/box" 2>&1 &
box=$!
wait_for "box 1: socket" 1 "$work/box"

mkfifo "$work/keys"
"$cli" "$work/rt" vmc --index 0 <"$work/keys" >"$work/out" 2>&1 &
vmc=$!
exec 3>"$work/keys"
printf e >&3  # every device enabled as it comes up
wait_for "reader identified: VLS SIM CASHLESS"
wait_for "changer ready"
wait_for "bill validator present"
# The peers say when the controller has enabled them.
wait_state "changer: .*coin_enable [1-9]"
wait_state "bill: .*bill_enable [1-9]"
wait_state "cashless: state enabled"

ctl changer coin 3           # 0.50, to its tube
ctl changer coin 2 cashbox   # 0.20, to the cash box
wait_for "changer: funds " 2
ctl bill insert 0
wait_for "bill type 0 in escrow"
ctl cashless card 500
wait_for "reader: session begins, funds 5.00"
# Each exactly once, also after the bus has had time to repeat anything.
sleep 1
[ "$(count "changer: funds" "$work/out")" -eq 2 ] || { cat "$work/out"; exit 1; }
grep -q "changer: funds 0.70" "$work/out"
[ "$(count "bill type 0 in escrow" "$work/out")" -eq 1 ] || { cat "$work/out"; exit 1; }
[ "$(count "reader: session begins" "$work/out")" -eq 1 ] || { cat "$work/out"; exit 1; }
ctl state | grep -q "changer recent: coin 2 to cash box"
ctl state --json | grep -q '"card_present":true'

# A refused command is an error on stderr, exit status 1, and no coin.
code=0
ctl changer coin 99 2>"$work/err" || code=$?
[ "$code" -eq 1 ] && grep -q "coin type must be 0 to 15" "$work/err"
printf q >&3
wait "$vmc"
exec 3>&-
[ "$(count "changer: funds" "$work/out")" -eq 2 ]
kill -TERM "$box"
wait "$box"
# The sockets go with vendbox; ctl then finds no machine (exit status 3).
code=0
ctl state 2>/dev/null || code=$?
[ "$code" -eq 3 ]

# --- The simulated controller asks a vend of the PC's cashless device ---
"$vendbox" --vmc cashless --runtime-dir "$work/rt" >"$work/box" 2>&1 &
box=$!
wait_for "box 1: socket" 1 "$work/box"
mkfifo "$work/reader.keys"
"$cli" "$work/rt" cashless --index 0 <"$work/reader.keys" >"$work/reader" 2>&1 &
reader=$!
exec 3>"$work/reader.keys"
wait_for "controller enabled the reader" 1 "$work/reader"
printf b >&3
wait_state "vmc_cashless: .*reader session"
ctl vmc vend 150 7
wait_for "vend request: 1.50 for item 7" 1 "$work/reader"
printf a >&3
wait_state "vmc_cashless: .*reader vend approved"
ctl vmc success 7
wait_for "vend success: item 7" 1 "$work/reader"
[ "$(count "vend request:" "$work/reader")" -eq 1 ] || { cat "$work/reader"; exit 1; }
printf q >&3
wait "$reader"
exec 3>&-
kill -TERM "$box"
wait "$box"

# --- The same commands typed on vendbox's terminal (a pseudo-terminal) ---
printf 'changer coin 3\nbogus\n' |
    script -qfec "$vendbox --changer --runtime-dir $work/tty-rt" /dev/null >"$work/tty" 2>&1 &
tty=$!
wait_for "error: unknown command 'bogus' (try 'help')" 1 "$work/tty"
grep -q "^ok" "$work/tty"
for _ in $(seq 600); do
    "$vendbox" ctl --runtime-dir "$work/tty-rt" state | grep -q "changer recent: coin 3" && break
    sleep 0.1
done
"$vendbox" ctl --runtime-dir "$work/tty-rt" state | grep -q "changer recent: coin 3"
kill -TERM "$tty"
wait "$tty" || true  # the terminal went away under it
echo ok
