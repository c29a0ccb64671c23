#!/usr/bin/env bash
# How soon the Get Clips page is ready for input after navigation from the
# Videos list and from the settings, with 500 videos in the library, in the
# real executable and Debian's headless Chromium. Not part of scripts/test.sh.
#   bash bench/getclips_navigation.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" brolvek >/dev/null
source "$here/scripts/node_env.sh"
cd "$here/ui"
BROLVEK_BIN="$build/brolvek" npx vitest run --config vitest.bench.config.ts --silent=false bench/getclips-navigation.bench-e2e.ts
