#!/usr/bin/env bash
# One of the interface's browser benchmarks (ui/bench/*.bench-e2e.ts) in the
# real executable and Debian's headless Chromium, the executable built first.
#   bash bench/browser_bench.sh ui/bench/NAME.bench-e2e.ts [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
file="${1#ui/}"
build="${2:-$here/build}"
ninja -C "$build" brolvek >/dev/null
source "$here/scripts/node_env.sh"
cd "$here/ui"
BROLVEK_BIN="$build/brolvek" npx vitest run --config vitest.bench.config.ts --silent=false "$file"
