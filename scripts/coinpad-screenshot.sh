#!/bin/sh
# Takes docs/coinpad.png: Coinpad on an emulated box (--emulate) under a
# virtual X server with a window manager, after three coins, with the
# window beside it that shows what the simulated controller sees.
#
#   scripts/coinpad-screenshot.sh [BUILD-DIR] [OUTPUT.png]
#
# BUILD-DIR defaults to build/ (configured when missing); the script builds
# coinpad, vendbox and the grabber there.  Needs xvfb, xauth, openbox and
# xdotool (installed with apt-get when missing and run as root or with
# sudo).  The emulated box is served in the user's runtime folder: stop
# other vendbox programs of the user first, or the program may use one of
# their boxes instead.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
    # On the virtual display: $2 build dir, $3 output.
    build=$2
    out=$3
    # The window manager as the panel asks for its frame: caption with the
    # icon, close button, no minimise or maximise button (openbox shows
    # those unless told, whatever the window's hints say), and a caption
    # font of the dialog's size.
    rc=$(mktemp)
    cat > "$rc" <<'RC'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme>
    <titleLayout>NLC</titleLayout>
    <font place="ActiveWindow"><name>DejaVu Sans</name><size>8</size><weight>Bold</weight></font>
    <font place="InactiveWindow"><name>DejaVu Sans</name><size>8</size><weight>Bold</weight></font>
  </theme>
</openbox_config>
RC
    openbox --config-file "$rc" >/dev/null 2>&1 &
    wm=$!
    sleep 1
    "$build/panel/coinpad" --emulate --vendbox "$build/sim/vendbox" >/dev/null &
    pad=$!
    status=0
    if ! win=$(timeout 60 xdotool search --sync --onlyvisible --name '^MDB Slave Coin Acceptor$' |
               head -n 1) || [ -z "$win" ]; then
        echo "coinpad-screenshot: the panel did not come up" >&2
        status=1
    else
        # The controller sets the changer up in about a second.
        sleep 3
        xdotool windowactivate --sync "$win"
        # The focus starts on Exit; Tab goes round in the template's order:
        # 0.10, 0.20, 0.50, 1.00, Reset, Reject, Exit.  One coin at a time,
        # each reported at a POLL of its own.
        xdotool key --delay 150 Tab Tab Tab space   # 0.50
        sleep 1.5
        xdotool key --delay 150 Tab space           # 1.00
        sleep 1.5
        xdotool key --delay 150 shift+Tab shift+Tab shift+Tab space   # 0.10
        sleep 2.5
        "$build/panel/coinpad_screen_grab" "$out" 12 || status=1
        xdotool windowactivate --sync "$win" key Escape
    fi
    # Escape ends the panel (and with it the role and the box).
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$pad" 2>/dev/null || break
        sleep 1
    done
    if kill -0 "$pad" 2>/dev/null; then
        echo "coinpad-screenshot: the panel did not end on Escape" >&2
        kill "$pad" 2>/dev/null || true
        status=1
    fi
    wait "$pad" || status=1
    kill "$wm" 2>/dev/null || true
    rm -f "$rc"
    exit "$status"
fi

build=${1:-$root/build}
out=${2:-$root/docs/coinpad.png}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
case $out in /*) ;; *) out=$(pwd)/$out ;; esac

missing=""
for p in xvfb xauth openbox xdotool; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        sudo=""
    elif command -v sudo >/dev/null 2>&1; then
        sudo="sudo"
    else
        echo "coinpad-screenshot: need root (or sudo) to install:$missing" >&2
        exit 1
    fi
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

"$root/scripts/setup-debian.sh"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target coinpad vendbox coinpad_screen_grab

xvfb-run -a -s "-screen 0 1280x800x24 -br" "$0" --inside "$build" "$out"
echo "coinpad-screenshot: wrote $out"
