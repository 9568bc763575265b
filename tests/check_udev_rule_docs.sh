#!/bin/sh
# The udev rule shown in docs/usb.md is the one the installation ships.
set -eu
root=$1
rules=$(grep '^SUBSYSTEM==' "$root/packaging/70-vendlink.rules")
shown=$(grep '^SUBSYSTEM==' "$root/docs/usb.md")
if [ "$rules" != "$shown" ]; then
    echo "docs/usb.md shows:"; echo "$shown"
    echo "packaging/70-vendlink.rules has:"; echo "$rules"
    exit 1
fi
# Every box keeps access whatever its product id: no rule may narrow to one.
if echo "$rules" | grep -q 'idProduct'; then
    echo "the rule names product ids: a box with a device ID would lose access"
    exit 1
fi
echo "udev rule and docs agree"
