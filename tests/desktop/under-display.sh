#!/bin/sh
# Runs a test program under a virtual display and a session bus of its own. Xvfb picks its own
# free display (-displayfd), so that entries running side by side never race for one, as
# guessing a free number (xvfb-run -a) does.
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "Xvfb or dbus-run-session is not installed (packages xvfb, dbus-x11): the desktop tests are skipped"
    exit 77
fi
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 600 ]; do
    kill -0 $xvfb 2>/dev/null || break
    sleep 0.1; i=$((i + 1))
done
if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start:"; cat "$dir/xvfb.log"
    kill $xvfb 2>/dev/null; rm -rf "$dir"; exit 1
fi
DISPLAY=:$(head -n1 "$dir/display"); export DISPLAY
NO_AT_BRIDGE=1; export NO_AT_BRIDGE
dbus-run-session -- "$@"
status=$?
kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null
rm -rf "$dir"
exit $status
