# Shared by scripts/demo (sourced, not run): how the demo waits while it runs, and how it stops.

demo_pause_pid=""

# demo_on_stop CLEANUP: runs the function CLEANUP once, when the script ends or on its first INT
# or TERM; a signal then ends the script (a trap that returns would resume the wait loop).
demo_on_stop() {
  trap "demo_stop $1" EXIT
  trap "demo_stop $1; exit 130" INT
  trap "demo_stop $1; exit 143" TERM
}

demo_stop() {
  trap - EXIT INT TERM
  if [ -n "$demo_pause_pid" ]; then kill "$demo_pause_pid" 2>/dev/null || true; fi
  "$1"
}

# demo_watch END STATUS: runs the function STATUS every 2 s until the clock reaches END (seconds
# since the epoch). The pause is a background sleep awaited with `wait`, which a trapped signal
# interrupts at once; bash runs a trap only after a foreground command has ended.
demo_watch() {
  while [ "$(date +%s)" -lt "$1" ]; do
    sleep 2 &
    demo_pause_pid=$!
    wait "$demo_pause_pid"
    demo_pause_pid=""
    "$2"
  done
}
