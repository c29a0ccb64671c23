#!/usr/bin/env bash
# The transcript reader on a two-hour transcript (HOURS, 2 by default) in
# Debian's Chromium against the built executable: opening from the list and
# cold, the element count and the main thread's long tasks while scrolling
# from the first line to the last, and a jump to the far end. Prints one JSON
# record; PROFILE=1 adds where the main thread's time went. Not part of
# scripts/test.sh.
#   BUILD=build bash bench/transcript_reader.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
source "$here/scripts/node_env.sh"
cd "$here/ui"
BROLVEK_BIN="$build/brolvek" exec npx vitest bench --config vitest.e2e.config.ts --run bench/reader.bench.ts
