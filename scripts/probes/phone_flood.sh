#!/usr/bin/env bash
# What a hostile phone costs one attachment, one case per run: 2 M action requests, 300 k
# vibration requests, 2.1 M malformed 0x41 messages, 20 000 distinct device records while the
# relay runs, and 70 000 bytes of IN data for a 64-byte request. Each case prints one JSON line
# (peak RSS, the attachment thread's CPU seconds, log growth in bytes and lines, relay completions
# per second, whether the attachment still relays afterwards).
# Everything stays on 127.0.0.1 (loopback socket pairs inside the probe).
#
#   scripts/probes/phone_flood.sh [BUILD_DIR] [case...]
# BUILD_DIR defaults to build/release (configure with `cmake --preset release`).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build/release}"
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(actions vibration malformed records babble)
probe="$build/bench/phone-flood-probe"
[ -x "$probe" ] || cmake --build "$build" --target phone-flood-probe -j3 >&2
for c in "${cases[@]}"; do
  data="$(mktemp -d)"
  # A case that exhausts memory is cut off at 4 GiB rather than taking the machine down. The
  # program also copies its log lines to stdout: only the probe's JSON line is kept.
  rc=0
  (ulimit -v 4194304; LOCALAPPDATA="$data" timeout 600 "$probe" "$c" >"$data/out") || rc=$?
  grep -a '^{"case"' "$data/out" || echo "{\"case\":\"$c\",\"failed\":$rc}"
  rm -rf "$data"
done
