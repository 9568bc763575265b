#!/bin/sh
# Coinpad loads the shared library and uses exactly five of its exports:
# DownloadTarget and the four MasterAcceptor functions.
set -eu
program=$1
lib=$2
if ! objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }' | grep -q '^libvendlink\.so'; then
    echo "$program does not load libvendlink"
    exit 1
fi
tmp=${TMPDIR:-/tmp}/coinpad_imports.$$
trap 'rm -f "$tmp".*' EXIT
nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort -u > "$tmp.exports"
nm -D --undefined-only "$program" | awk '{ print $NF }' | sed 's/@.*//' | sort -u > "$tmp.undefined"
comm -12 "$tmp.exports" "$tmp.undefined" > "$tmp.used"
printf '%s\n' DownloadTarget MasterAcceptorCreate MasterAcceptorDeposit MasterAcceptorDestroy \
    MasterAcceptorReset | sort > "$tmp.wanted"
if ! cmp -s "$tmp.used" "$tmp.wanted"; then
    echo "the library's exports that $program uses differ from the five it should use:"
    diff "$tmp.wanted" "$tmp.used" || true
    exit 1
fi
echo "uses $(wc -l < "$tmp.used") exports of the library: $(tr '\n' ' ' < "$tmp.used")"
