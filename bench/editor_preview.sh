#!/usr/bin/env bash
# The editor's preview canvas while playing a Split layout with two followed
# windows in the real executable and Debian's headless Chromium (target: 30 fps,
# under 5% of the frames dropped). Not part of scripts/test.sh.
#   bash bench/editor_preview.sh [build dir]
exec bash "$(dirname "$0")/browser_bench.sh" ui/bench/editor-preview.bench-e2e.ts "$@"
