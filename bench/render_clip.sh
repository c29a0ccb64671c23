#!/usr/bin/env bash
# Our clip render of a 60-s 9:16 clip with captions and a follow crop against
# a bare ffmpeg command line doing the same, in turn; prints both medians and
# the overhead; then the same with a song and a watermark (FILTER picks
# cases by name: FILTER=branded for that pair alone). Not part of
# scripts/test.sh: each render takes a while.
#   bash bench/render_clip.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" render_clip_bench >/dev/null
out="$(mktemp --suffix=.json)"
trap 'rm -f "$out"' EXIT
BROLVEK_BENCH_FONTS="${BROLVEK_BENCH_FONTS:-$build/fonts}" "$build/bench/render_clip_bench" \
  --benchmark_repetitions="${REPETITIONS:-3}" ${FILTER:+--benchmark_filter="$FILTER"} --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys, statistics
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"].split("/")[0], []).append(b["real_time"])
for tag, what in (("", "captions and follow crop"), ("_branded", "captions, follow crop, music and watermark")):
    if "bare" + tag not in runs or "ours" + tag not in runs:
        continue
    bare, ours = statistics.median(runs["bare" + tag]), statistics.median(runs["ours" + tag])
    print(f"60-s 9:16 clip, {what}: bare {bare:.2f} s, ours {ours:.2f} s, overhead {100 * (ours - bare) / bare:+.2f}%")
PY
