#!/usr/bin/env bash
# The faces stage with the built-in models: how well it follows real faces
# (a face 60 px wide in 1080p, two at once, mirrored, over a moving test
# pattern) and its time over a 60-s 720p proxy against ffmpeg decoding the
# same frames at the same size, in process (Google Benchmark) and as whole
# processes side by side (farm-bench). Not part of scripts/test.sh.
#   bash bench/faces_stage.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" faces_stage_bench >/dev/null
bench="$build/bench/faces_stage_bench"

"$bench" --benchmark_filter='BM_FacesTargets|BM_FacesStage|BM_BareDecode|BM_FaceDescriptor'

# The same frames as the stage asks ffmpeg for: 8 per second, 456 x 256 RGB.
proxy=/tmp/brolvek-faces-bench/faces-speed-720p-60s.mp4
bare="ffmpeg -hide_banner -nostdin -loglevel error -i $proxy -an -vf fps=8,scale=456:256:flags=area -f rawvideo -pix_fmt rgb24 pipe:1"
if command -v farm-bench >/dev/null; then
  farm-bench -n "${RUNS:-5}" --timeout 900 --vs "$bare" -- "$bench" --benchmark_filter=BM_FacesStage \
    --benchmark_min_time=0 2>&1
fi
