#!/usr/bin/env bash
# The peak memory and time of clip renders from one segment to the plan
# bounds (500 segments x 6 windows), each case in a process of its own; then
# the bounds plan of 50-ms segments (a 25-s clip) beside a bare ffmpeg run
# making a plain clip of that length. Prints one line per case with the load
# average beside it. Takes several minutes. FILTER picks cases by name
# (FILTER='PlainClip|BoundsPlan' for the last two).
#   bash bench/render_memory.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" render_memory_bench >/dev/null
out="$(mktemp --suffix=.json)"
trap 'rm -f "$out"' EXIT
"$build/bench/render_memory_bench" --benchmark_out="$out" --benchmark_out_format=json ${FILTER:+--benchmark_filter="$FILTER"} >/dev/null
python3 - "$out" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f"{b['name']}: failed: {b.get('error_message')}")
        continue
    what = "plain clip (bare ffmpeg)" if b["name"].startswith("BM_PlainClip") else \
        f"{int(b['segments'])} segments x {int(b['windows'])} windows" + \
        (" of 50 ms" if b["name"].startswith("BM_BoundsPlan") else "")
    print(f"{what}: peak {b['peak_mb']:.0f} MB, {b['real_time']:.1f} s (load average {b['load']:.1f})")
PY
