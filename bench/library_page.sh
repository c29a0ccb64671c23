#!/usr/bin/env bash
# The library page with 5,000 songs and 5,000 images in the real executable and
# Debian's Chromium: the first page after choosing a tab (target under 300 ms)
# and the long tasks (over 50 ms) while scrolling through the list.
# Not part of scripts/test.sh.
#   bash bench/library_page.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" brolvek >/dev/null
source "$here/scripts/node_env.sh"
cd "$here/ui"
BROLVEK_BIN="$build/brolvek" npx vitest run --config vitest.bench.config.ts --silent=false bench/library-page.bench-e2e.ts
