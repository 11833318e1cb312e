#!/usr/bin/env bash
# Starts the real tarvellon-puente and drives its interface server from Debian's chromium: the
# page it serves, the page's own requests, and requests from a foreign page (also against a pad
# attached through the simulated phone and the stand-in driver tool of the same build).
# Usage: tests/page-server/run.sh [build-dir]   (default: build/debug)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$repo/build/debug}" && pwd)"
binary="$build/client-host/tarvellon-puente"

if [ ! -x /usr/bin/chromium ]; then
  echo "page-server tests: /usr/bin/chromium is missing (run scripts/install-deps)" >&2
  exit 1
fi
if [ ! -x "$binary" ]; then
  echo "page-server tests: $binary is missing (build first)" >&2
  exit 1
fi

# Never let a package fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)

cd "$here"
TARVELLON_BINARY="$binary" TARVELLON_BUILD="$build" node --test server.test.js pad.test.js
