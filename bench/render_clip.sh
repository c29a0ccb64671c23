#!/usr/bin/env bash
# Our clip render of a 60-s 9:16 clip with captions and a follow crop against
# a bare ffmpeg command line doing the same, in turn; prints both medians and
# the overhead. Not part of scripts/test.sh: each render takes a while.
#   bash bench/render_clip.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" render_clip_bench >/dev/null
out="$(mktemp --suffix=.json)"
trap 'rm -f "$out"' EXIT
BROLVEK_BENCH_FONTS="${BROLVEK_BENCH_FONTS:-$build/fonts}" "$build/bench/render_clip_bench" \
  --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys, statistics
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"].split("/")[0], []).append(b["real_time"])
bare, ours = statistics.median(runs["bare"]), statistics.median(runs["ours"])
print(f"60-s 9:16 clip, captions and follow crop: bare {bare:.2f} s, ours {ours:.2f} s, overhead {100 * (ours - bare) / bare:+.2f}%")
PY
