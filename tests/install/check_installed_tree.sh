#!/bin/bash
# Installs the build into a temporary prefix and builds a small C client
# against it the usual ways (pkg-config, and the CMake package), then runs
# it: the installed header, library and configuration files work on their
# own.  Also checks that the programs and the udev rule are in place.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for f in bin/vendlink bin/vendbox include/vendlink.h lib/udev/rules.d/70-vendlink.rules \
         share/man/man1/vendlink.1 share/man/man1/vendbox.1; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; cat "$work/install.log"; exit 1; }
done
# Coinpad, when this build has it (Qt 6 found).
if [ -x "$build/panel/coinpad" ]; then
    for f in bin/coinpad share/applications/coinpad.desktop \
             share/icons/hicolor/scalable/apps/coinpad.svg share/icons/hicolor/48x48/apps/coinpad.png \
             share/man/man1/coinpad.1; do
        [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
    done
fi
pc=$(find "$prefix" -name vendlink.pc)
[ -n "$pc" ] || { echo "no vendlink.pc"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libvendlink.so.1' | head -1)")

# pkg-config
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion vendlink)" = "$(grep '^Version:' "$pc" | cut -d' ' -f2)" ]
# shellcheck disable=SC2046
cc -o "$work/client" "$here/client.c" $(pkg-config --cflags --libs vendlink)
# Only the installed tree: no runtime folder with emulated boxes either.
XDG_RUNTIME_DIR=$work LD_LIBRARY_PATH=$libdir "$work/client"

# CMake package
cmake -S "$here/cmake_client" -B "$work/cmake_client" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake_client" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
XDG_RUNTIME_DIR=$work LD_LIBRARY_PATH=$libdir "$work/cmake_client/client"
echo ok
