#!/usr/bin/env bash
# The peak memory and time of clip renders from one segment to the plan
# bounds (500 segments x 6 windows), each case in a process of its own; then
# the bounds plan of 50-ms segments (a 25-s clip) beside a bare ffmpeg run
# making a plain clip of that length. Prints one line per case with the load
# average beside it. Takes several minutes. FILTER picks cases by name
# (FILTER='PlainClip|BoundsPlan' for the bounds plan beside its plain clip,
# FILTER='Minute' for the grouped minute beside the plain one).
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
    name = b["name"]
    if name.startswith("BM_Plain"):
        what = "plain clip of a minute (bare ffmpeg)" if name.startswith("BM_PlainMinute") else "plain clip (bare ffmpeg)"
    else:
        what = f"{int(b['segments'])} segments x {int(b['windows'])} windows" + \
            (" of 50 ms" if name.startswith("BM_BoundsPlan") else " of 1 s" if name.startswith("BM_GroupedMinute") else "")
    work = f", work files {b['work_mb']:.1f} MB ({b['work_kb_per_frame']:.1f} kB a frame)" if "work_mb" in b else ""
    print(f"{what}: peak {b['peak_mb']:.0f} MB, {b['real_time']:.1f} s{work} (load average {b['load']:.1f})")
PY
