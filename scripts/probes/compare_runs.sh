#!/usr/bin/env bash
# Old-against-new comparison of what a change must leave alone. `record` runs, on one build:
#   a) every end-to-end test, each in a process of its own as ctest runs it, and keeps each test's
#      name and outcome (not its time);
#   b) a demo-like session on 127.0.0.1 (the simulated phone offering its controller, the program
#      on a virtual screen, the stand-in driver tool on PATH) for COMPARE_SECONDS, then keeps the
#      program's log texts, the driver tool's enumeration steps, counters and log, and the phone's
#      counters of what it received and served, with what varies from run to run (clock times,
#      ports, process ids, keys, amounts that grow with time) normalised away;
# and writes one text summary. `compare` prints the differences of two summaries.
#
#   scripts/probes/compare_runs.sh record [BUILD_DIR] OUTPUT
#   scripts/probes/compare_runs.sh compare OLD NEW      (exit 1 when they differ)
#
# BUILD_DIR defaults to build/release, else build/debug; it must hold the program, the two tools
# and e2e_tests (build them first). Environment: COMPARE_SECONDS (the session's length, default
# 20), COMPARE_SKIP_E2E=1 (only the session), COMPARE_KEEP=1 (keep the work folder; it is kept
# anyway when something fails).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
summarise="$here/scripts/probes/compare_runs.py"

usage() {
  sed -n '12,13p' "$0" | sed 's/^#   /usage: /' >&2
  exit 2
}

mode=${1:-}
case "$mode" in
  compare)
    [ $# -eq 3 ] || usage
    exec python3 "$summarise" compare "$2" "$3"
    ;;
  record) ;;
  *) usage ;;
esac
shift
case $# in
  1) out=$1
     if [ -x "$here/build/release/client-host/tarvellon-puente" ]; then build=$here/build/release
     else build=$here/build/debug; fi ;;
  2) build=$(cd "$1" && pwd); out=$2 ;;
  *) usage ;;
esac
out=$(realpath -m "$out")

# The program opens its window: give it a virtual screen and a session bus, as the test suite does.
if [ -z "${COMPARE_IN_DESKTOP:-}" ]; then
  exec env -u WAYLAND_DISPLAY -u DISPLAY NO_AT_BRIDGE=1 COMPARE_IN_DESKTOP=1 \
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$0" record "$build" "$out"
fi

program=$build/client-host/tarvellon-puente
phone_sim=$build/tools/phone-sim/phone-sim
usbip=$build/tools/usbip/usbip
e2e=$build/tests/e2e_tests
for f in "$program" "$phone_sim" "$usbip"; do
  [ -x "$f" ] || { echo "compare_runs: $f is missing; build it first" >&2; exit 1; }
done
seconds=${COMPARE_SECONDS:-20}
work=$(mktemp -d /tmp/tarvellon-compare.XXXXXX)
started=$(date +%s)

pids=()
ok=0
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The driver tool's host processes end with their connection; detach whatever is left.
  TARVELLON_USBIP_STATE="$work/usbip" "$usbip" port 2>/dev/null |
    sed -n 's/^Port \([0-9]*\):.*/\1/p' | while read -r n; do
      TARVELLON_USBIP_STATE="$work/usbip" "$usbip" detach -p "$n" >/dev/null 2>&1 || true
    done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$ok" = 1 ] && [ "${COMPARE_KEEP:-0}" != 1 ]; then
    rm -rf "$work"
  else
    echo "compare_runs: work folder kept: $work" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# a) The end-to-end tests, one process each, as ctest runs them.
mkdir -p "$work/e2e"
if [ "${COMPARE_SKIP_E2E:-0}" != 1 ]; then
  [ -x "$e2e" ] || { echo "compare_runs: $e2e is missing; build it first" >&2; exit 1; }
  "$e2e" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1 }
    /^  / { print suite $1 }' >"$work/e2e/list"
  n=0
  while read -r name; do
    n=$((n + 1))
    echo "compare_runs: e2e $n: $name" >&2
    (cd "$work/e2e" && timeout 300 "$e2e" --gtest_filter="$name" \
      --gtest_output="json:$work/e2e/$n.json" >"$work/e2e/$n.log" 2>&1) || true
    # A test that crashed or hung leaves no report: record it as such.
    [ -s "$work/e2e/$n.json" ] || printf '{"crashed":"%s"}\n' "$name" >"$work/e2e/$n.json"
  done <"$work/e2e/list"
fi

# b) The session: the phone, the program and the driver tool, each on ports of their own.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The phone's Noise responder takes the port after its plain one.
while :; do
  phone_port=$(free_port)
  python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])))' \
    $((phone_port + 1)) 2>/dev/null && break
done
ui_port=$(free_port)
usbip_port=$(free_port)
mkdir -p "$work/data" "$work/config" "$work/phone" "$work/usbip"
printf 'phone-port=%s\nnoise-port=%s\nui-port=%s\nusbip-port=%s\n' \
  "$phone_port" $((phone_port + 1)) "$ui_port" "$usbip_port" >"$work/ports.txt"

"$phone_sim" --port "$phone_port" --state "$work/phone" --server-id demo-phone \
  2>"$work/phone.log" &
pids+=($!)
for _ in $(seq 50); do
  grep -q listening "$work/phone.log" 2>/dev/null && break
  sleep 0.1
done

env PATH="$build/tools/usbip:$PATH" \
  LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/config" TARVELLON_USBIP_STATE="$work/usbip" \
  TARVELLON_UI_PORT="$ui_port" TARVELLON_USBIP_PORT="$usbip_port" \
  "$program" "127.0.0.1:$phone_port" >"$work/program.out" 2>&1 &
program_pid=$!
pids+=("$program_pid")
echo "compare_runs: session for $seconds s (logs in $work)" >&2
sleep "$seconds"

# What the two peers saw, read while the session still runs.
TARVELLON_USBIP_STATE="$work/usbip" "$usbip" port >"$work/usbip-port.txt" 2>&1 || true
port=$(sed -n 's/^Port \([0-9]*\):.*/\1/p' "$work/usbip-port.txt" | head -1)
# The listing pads the number ("Port 01:"); the port's files do not.
[ -z "$port" ] || port=$((10#$port))
if [ -n "$port" ]; then
  TARVELLON_USBIP_STATE="$work/usbip" "$usbip" stats -p "$port" >"$work/usbip-stats.json" 2>&1 || true
fi
"$phone_sim" ctl "$work/phone/ctl.sock" stats >"$work/phone-stats.json" 2>&1 || true
[ -n "$port" ] && cp "$work/usbip/port-$port.log" "$work/usbip-host.log" 2>/dev/null || true

# The program stops first, so its own shutdown and the peers' view of it are recorded too.
kill "$program_pid" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid" 2>/dev/null && echo 0 >"$work/program.rc" || echo $? >"$work/program.rc"
sleep 1
[ -n "$port" ] && cp "$work/usbip/port-$port.log" "$work/usbip-host.log" 2>/dev/null || true

python3 "$summarise" summarise "$work" "$out"
ok=1
# A failed end-to-end test keeps its output (e2e/N.log) for a look.
if grep -q ' \(FAILED\|CRASHED\)' "$out"; then ok=0; fi
echo "compare_runs: summary in $out ($(($(date +%s) - started)) s)" >&2
