#!/usr/bin/env bash
# The whole Get Clips run on a 10-minute 1080p30 talk (two espeak-ng voices
# over a picture with a face, made once by scripts/make_talk_video.sh): wall
# time, each stage's time and share, peak memory of the process tree, and the
# proxy and render stages against their bare ffmpeg commands. Not part of
# scripts/test.sh: one run takes minutes.
#   bash bench/get_clips_run.sh [build dir]
# SECONDS_OF_VIDEO (600) and HEIGHT (1080) change the source; CPUS (a taskset
# list such as "0,1") runs the application on those cores only; QUALITY
# ("full_hd", the default, or "hd") is the run's output quality; LINK=1 hands
# the video over as a link to a loopback web server instead of as a file;
# RENDER_PAIRS=N afterwards makes the clips again N times, each render stage
# followed at once by its encoders replayed alone (medians of the pairs);
# SOURCE runs on that video instead; LAYOUT ("face", the default, or "Split"
# and the like) is the run's layout mode; KEEP=1 keeps the run's data folder
# (its clips and artifacts), BARE=0 leaves out the bare commands and
# PREVIEW_WAIT (900) is how many seconds after the clips the background
# preview is waited for.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
secs="${SECONDS_OF_VIDEO:-600}"
height="${HEIGHT:-1080}"
work="${BROLVEK_BENCH_DIR:-/tmp/brolvek-bench-road}"
mkdir -p "$work"
source="${SOURCE:-$work/talk-${secs}s-${height}p30.mp4}"
if [[ ! -s "$source" ]]; then
  echo "making $source…"
  bash "$here/scripts/make_talk_video.sh" "$source" "$secs" "$height" 30
fi
ninja -C "$build" brolvek get_clips_run_bench >/dev/null
pin=()
[[ -n "${CPUS:-}" ]] && pin=(taskset -c "$CPUS")
BROLVEK_BENCH_SOURCE="$source" BROLVEK_BENCH_QUALITY="${QUALITY:-full_hd}" BROLVEK_BENCH_LINK="${LINK:-0}" \
  BROLVEK_BENCH_RENDER_PAIRS="${RENDER_PAIRS:-0}" BROLVEK_BENCH_LAYOUT="${LAYOUT:-face}" \
  BROLVEK_BENCH_KEEP="${KEEP:-0}" BROLVEK_BENCH_BARE="${BARE:-1}" BROLVEK_BENCH_PREVIEW_WAIT="${PREVIEW_WAIT:-900}" \
  "${pin[@]}" "$build/bench/get_clips_run_bench" --benchmark_counters_tabular=false
