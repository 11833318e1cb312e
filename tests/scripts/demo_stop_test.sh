#!/usr/bin/env bash
# The demo stops on one signal: one SIGTERM to the script (kill PID) or one SIGINT to its process
# group (Ctrl+C) runs its cleanup and ends it, whether the signal comes during its pause or while
# it asks for the status, with nothing it started left running. The demo's wait and stop
# (scripts/lib/demo.sh) run here with stand-ins for its programs.
set -euo pipefail
lib="$(cd "$(dirname "$0")/../../scripts/lib" && pwd)/demo.sh"
work=$(mktemp -d /tmp/demo-stop-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The stand-in demo: a program that runs until it is stopped, and a status that takes a while,
# asked in a command substitution as the demo asks the driver tool. Each step goes to `events`.
cat >"$work/demo" <<'DEMO'
set -euo pipefail
source "$1"
work=$2
sleep 600 &
program_pid=$!
echo "$program_pid" >"$work/program.pid"
cleanup() {
  kill "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  echo stopped >>"$work/events"
}
status() {
  echo status >>"$work/events"
  local stats
  stats=$(sleep 3; echo 0 || true)
  echo "waiting $stats" >>"$work/events"
}
demo_on_stop cleanup
demo_watch $(($(date +%s) + 3600)) status
DEMO

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.05
  done
}
last_event_is() { [ "$(tail -n 1 "$work/events" 2>/dev/null)" = "$1" ]; }
# A process that has ended, reaped or not.
ended() { [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# give_up WHAT: counts a failure and ends the stand-in demo's group.
give_up() {
  echo "FAIL $1"
  failures=$((failures + 1))
  kill -KILL -- -"$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
}

failures=0
# signal (TERM to the script, INT to its group) x when (pause: after a status; status: within one)
for signal in TERM INT; do
  for phase in pause status; do
    what="$signal during the $phase"
    rm -f "$work/events" "$work/program.pid"
    # A process group of its own, with SIGINT as it comes, as a shell's foreground job: job
    # control gives both (without it a background job ignores SIGINT and cannot trap it).
    set -m
    bash "$work/demo" "$lib" "$work" >"$work/out" 2>&1 &
    demo=$!
    set +m
    if [ "$(ps -o pgid= -p "$demo" | tr -d ' ')" != "$demo" ]; then
      give_up "$what: the stand-in demo has no process group of its own"
      continue
    fi
    if [ "$phase" = pause ]; then want="waiting 0"; else want=status; fi
    if ! wait_for 60 last_event_is "$want"; then
      give_up "$what: no \"$want\" seen; events: $(tr '\n' ' ' <"$work/events")"
      continue
    fi
    if [ "$signal" = TERM ]; then kill -TERM "$demo"; else kill -INT -- -"$demo"; fi
    if ! wait_for 30 ended "$demo"; then
      give_up "$what: still running 30 s after one signal; events: $(tr '\n' ' ' <"$work/events")"
      continue
    fi
    wait "$demo" 2>/dev/null || true
    stops=$(grep -c '^stopped$' "$work/events" || true)
    after=$(sed -n '/^stopped$/,$p' "$work/events" | grep -c '^waiting' || true)
    program=$(cat "$work/program.pid")
    if [ "$stops" != 1 ] || [ "$after" != 0 ]; then
      echo "FAIL $what: cleanup ran $stops times, $after statuses after it; events: $(tr '\n' ' ' <"$work/events")"
      failures=$((failures + 1))
    elif ! ended "$program"; then
      echo "FAIL $what: the stand-in program ($program) still runs"
      failures=$((failures + 1))
      kill "$program" 2>/dev/null || true
    else
      echo "ok   $what"
    fi
  done
done
exit $((failures > 0))
