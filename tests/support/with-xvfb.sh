#!/bin/sh
# Runs a test program under an X server of its own. Each run starts its search for a free
# display number at a number of its own, so that tests started side by side (and other
# engineers' runs) rarely race for the same one.
start=$(( 100 + $$ % 800 ))
exec xvfb-run -a -n "$start" -s "-screen 0 1920x1200x24 -nolisten tcp" "$@"
