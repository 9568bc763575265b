#!/bin/sh
# Installs the Debian 12 packages that building and testing need.  Safe to
# run again: packages already present are left alone.
set -eu

packages="build-essential cmake ninja-build pkg-config git
libusb-1.0-0-dev libgtest-dev libgmock-dev libbenchmark-dev
umockdev libumockdev-dev sdcc sdcc-ucsim python3
qt6-base-dev qt6-svg-dev fonts-dejavu-core
clang libclang-rt-14-dev"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "setup: need root (or sudo) to install:$missing" >&2
    exit 1
fi
echo "setup: installing$missing"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
