#!/bin/sh
# `vendbox cpu` runs a plain 8051 program and prints its four lines:
# instructions, cycles, seconds, and the 256 bytes of internal RAM.
set -eu
vendbox=$1
program=$2
out=$("$vendbox" cpu --max-cycles 200000 "$program")
echo "$out"
echo "$out" | grep -Eq '^instructions [0-9]+$'
echo "$out" | grep -Eq '^cycles 200000$'
echo "$out" | grep -Eq '^seconds [0-9.]+$'
[ "$(echo "$out" | grep '^iram ' | wc -w)" -eq 257 ]
# Bad input is a clear error, not a crash.
if "$vendbox" cpu /nonexistent.ihx 2>/dev/null; then exit 1; fi
if "$vendbox" cpu --max-cycles x "$program" 2>/dev/null; then exit 1; fi
echo ok
