#!/usr/bin/env bash
# The editor's preview canvas while playing a Split layout with two followed
# windows in the real executable and Debian's headless Chromium (target: 30 fps,
# under 5% of the frames dropped). Not part of scripts/test.sh.
#   bash bench/editor_preview.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" brolvek >/dev/null
source "$here/scripts/node_env.sh"
cd "$here/ui"
BROLVEK_BIN="$build/brolvek" npx vitest run --config vitest.bench.config.ts --silent=false bench/editor-preview.bench-e2e.ts
