#!/usr/bin/env bash
# Runs the page tests: installs the pinned npm packages, generates the page's assets (fonts,
# background picture, tray icon) and drives the page in Debian's chromium.
# Usage: tests/page/run.sh [assets-dir]   (default: build/page; PAGE_ASSETS_DIR also works)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
tools="$repo/client-vh/src/ui/page/tools"
assets="${1:-${PAGE_ASSETS_DIR:-$repo/build/page}}"

if [ ! -x /usr/bin/chromium ]; then
  echo "page tests: /usr/bin/chromium is missing (run scripts/install-deps)" >&2
  exit 1
fi

# Never let a package fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)

node "$tools/gen-assets.js" "$assets"

cd "$here"
# One file at a time (they share the browser's ports and the machine), in a way every Node from
# Debian 12's 18 on understands.
for file in static.test.js page.test.js measure.test.js; do
  PAGE_ASSETS_DIR="$assets" node --test "$file"
done
