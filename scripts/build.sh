#!/bin/sh
# Configures and builds one build folder: scripts/build.sh DIR [cmake options...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -G Ninja -DVENDLINK_WERROR=ON "$@" >/dev/null
cmake --build "$dir"
