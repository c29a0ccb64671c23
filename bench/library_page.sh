#!/usr/bin/env bash
# The library page with 5,000 songs and 5,000 images in the real executable and
# Debian's Chromium: the first page after choosing a tab (target under 300 ms)
# and the long tasks (over 50 ms) while scrolling through the list.
# Not part of scripts/test.sh.
#   bash bench/library_page.sh [build dir]
exec bash "$(dirname "$0")/browser_bench.sh" ui/bench/library-page.bench-e2e.ts "$@"
