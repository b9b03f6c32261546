#!/bin/sh
# Runs a program under a virtual display and a session bus of its own, in a runtime folder of its
# own (XDG_RUNTIME_DIR). Xvfb picks its own free display (-displayfd), so that entries running
# side by side never race for one, as guessing a free number (xvfb-run -a) does.
#
# The services the bus starts on demand (the web view activates the document portal, which mounts
# a FUSE file system in the runtime folder, and the accessibility bus) can outlive the bus: the
# bus runs in a session of its own (setsid), and whatever of that session is still running when
# the program ends is ended, and any mount left under the runtime folder unmounted, before the
# folder is removed. Nothing is left running or mounted behind a run.
#
# The display's and the bus's own output (the bus, the portal, the accessibility bus) goes to
# xvfb.log and session-bus.log, not among the program's: in $KORVAT_DISPLAY_LOGS when that is set
# (the demo keeps them there), otherwise in the temporary folder, and shown when the program fails.
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "Xvfb or dbus-run-session is not installed (packages xvfb, dbus-x11): the desktop tests are skipped"
    exit 77
fi
dir=$(mktemp -d) || exit 1
logs=${KORVAT_DISPLAY_LOGS:-$dir}
mkdir -p "$logs" "$dir/run" && chmod 700 "$dir/run" || { rm -rf "$dir"; exit 1; }
xvfb=
session=

# True while a process of the bus's session is running (a zombie no longer runs).
session_runs() {
    ps -o stat= -s "$session" 2>/dev/null | grep -qv '^Z'
}

finish() {
    if [ -n "$session" ]; then
        kill -TERM -- "-$session" 2>/dev/null
        i=0
        while session_runs && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        kill -KILL -- "-$session" 2>/dev/null
        session=
    fi
    # A mount the portal left when it was ended (deepest first).
    grep -F " $dir/" /proc/self/mounts | cut -d' ' -f2 | sort -r | while read -r mount; do
        fusermount3 -u -z "$mount" 2>/dev/null || fusermount -u -z "$mount" 2>/dev/null || umount -l "$mount"
    done
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; xvfb=; fi
    # Never into a mount that could not be undone.
    rm -rf --one-file-system "$dir"
}
trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$logs/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 600 ]; do
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1; i=$((i + 1))
done
if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start:"; cat "$logs/xvfb.log"
    finish; exit 1
fi
DISPLAY=:$(head -n1 "$dir/display"); export DISPLAY
NO_AT_BRIDGE=1; export NO_AT_BRIDGE
XDG_RUNTIME_DIR=$dir/run; export XDG_RUNTIME_DIR

# The program gets this script's standard input, output and error back (5, 6, 7); the bus and
# the services it starts write to the log. A background child of a shell without job control is
# never a process group leader, so setsid makes its session without forking: its pid is the
# session's id.
exec 5>&1 6>&2 7<&0
setsid -w dbus-run-session -- sh -c 'exec "$@" <&7 >&5 2>&6 5>&- 6>&- 7<&-' under-display "$@" \
    >"$logs/session-bus.log" 2>&1 &
session=$!
wait "$session"
status=$?
exec 5>&- 6>&- 7<&-
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -s "$logs/session-bus.log" ]; then
    echo "the session bus's log (ended $status):"; tail -n 20 "$logs/session-bus.log"
fi
finish
exit "$status"
