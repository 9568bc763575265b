#!/bin/sh
# Sets up a fresh Debian 12 machine, builds, and runs the main job: the
# library's version and the interface boxes it can see.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-debian.sh"
"$root/scripts/build.sh" "$root/build"
"$root/build/tools/vendlink" version
"$root/build/tools/vendlink" list
