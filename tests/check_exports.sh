#!/bin/sh
# The shared library exports exactly the functions its header declares.
set -eu
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)
declared=$(grep -oE 'VENDLINK_CALL [A-Za-z]+\(' "$header" | sed -e 's/VENDLINK_CALL //' -e 's/($//' | sort)
if [ "$exported" != "$declared" ]; then
    echo "exported and declared functions differ:"
    echo "$exported" > /tmp/vendlink_exported.$$
    echo "$declared" | diff /tmp/vendlink_exported.$$ - || true
    rm -f /tmp/vendlink_exported.$$
    exit 1
fi
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" && $2 != "A" { print }')
if [ -n "$others" ]; then
    echo "unexpected exported data or weak symbols:"
    echo "$others"
    exit 1
fi
echo "$(echo "$exported" | wc -l) exports, all declared"
