#!/usr/bin/env bash
# Overhead of our ffmpeg runner over bare ffmpeg: proxy of a 10-minute 1080p30
# source and one clip render graph over it. Not part of scripts/test.sh: the
# source alone takes minutes to make.
#   bash bench/media_overhead.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
src="${BROLVEK_BENCH_SOURCE:-/tmp/brolvek-bench-source-600s-1080p30.mp4}"

if [[ ! -s "$src" ]]; then
  echo "making $src (10 minutes of 1080p30, ultrafast)…"
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=600 \
    -f lavfi -i sine=frequency=440:duration=600 \
    -c:v libx264 -preset ultrafast -g 60 -c:a aac -shortest "$src.partial.mp4"
  mv "$src.partial.mp4" "$src"
fi

ninja -C "$build" media_overhead_bench >/dev/null
out="$(mktemp --suffix=.json)"
trap 'rm -f "$out"' EXIT
BROLVEK_BENCH_SOURCE="$src" "$build/bench/media_overhead_bench" \
  --benchmark_repetitions="${REPETITIONS:-2}" --benchmark_out="$out" --benchmark_out_format=json

python3 - "$out" <<'PY'
import json, sys, statistics
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b["real_time"])
for shape in ("proxy", "render"):
    bare = statistics.median(runs[f"bare/{shape}"])
    ours = statistics.median(runs[f"ours/{shape}"])
    print(f"{shape}: bare {bare:.2f} s, ours {ours:.2f} s, overhead {100 * (ours - bare) / bare:+.2f}%")
PY
