#!/bin/sh
# Sets up a fresh Debian 12 machine, builds, and runs the main job: the PC
# as an MDB coin changer.  With a box plugged in it answers the vending
# machine controller the box is wired to; without one, an emulated box
# running the real firmware faces a simulated controller, whose view
# (credit, tube counts, the decoded bus traffic) is shown as it happens.
# Keys: 1-4 insert 0.10 0.20 0.50 1.00, r reset, q quit (or Ctrl-C).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-debian.sh"
"$root/scripts/build.sh" "$root/build"
tool="$root/build/tools/vendlink"
if "$tool" list 2>/dev/null | grep -q '^  index 0'; then
    exec "$tool" changer "$@"
fi
exec "$tool" changer --emulate --trace --quiet-polls "$@"
