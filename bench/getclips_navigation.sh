#!/usr/bin/env bash
# How soon the Get Clips page is ready for input after navigation from the
# Videos list and from the settings, with 500 videos in the library, in the
# real executable and Debian's headless Chromium. Not part of scripts/test.sh.
#   bash bench/getclips_navigation.sh [build dir]
exec bash "$(dirname "$0")/browser_bench.sh" ui/bench/getclips-navigation.bench-e2e.ts "$@"
