#!/usr/bin/env bash
# Transcription: the stage beside whisper.cpp's own greedy pass on the same
# audio, weights, workers and threads (CPU-seconds per audio second, wall,
# encoder passes; SPEECH_PAIRS pairs, medians); real-time factor and word
# recall on three minutes of recorded speech at 1 and 8 workers against bare
# pocketsphinx_continuous, peak memory
# on a long file (LONG_SECONDS of silence, two hours by default), speed on a
# 10-minute espeak-ng track at the CPU budget; extract_audio + peaks against
# bare ffmpeg on a 10-minute video. Not part of scripts/test.sh: the fixtures
# take a while.
#   BUILD=build bash bench/speech.sh [benchmark flags]
# On a shared machine pin it to a few cores, e.g.
#   taskset -c 8-11 bash bench/speech.sh --benchmark_filter=StageAgainstBare
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
work="${BROLVEK_BENCH_DIR:-/tmp/brolvek-bench-speech}"
mkdir -p "$work"
speech="$work/speech-600s-16k.wav"
media="$work/talk-600s.mp4"
long_seconds="${LONG_SECONDS:-7200}"
long="$work/silence-${long_seconds}s-16k.wav"

if [[ ! -s "$speech" ]]; then
  echo "making $speech (10 minutes of espeak-ng)…"
  text="$work/text.txt"
  : >"$text"
  while [[ $(wc -w <"$text") -lt 2200 ]]; do
    cat >>"$text" <<'TXT'
The weather today is sunny with a light breeze from the west. Please remember to bring your notebook
to the meeting. My favourite part of the story is the ending. They walked along the river until the sun
went down. This video explains how to cook a simple dinner for four people. We will meet again tomorrow
morning at the station. She sells sea shells by the sea shore.
TXT
  done
  espeak-ng -v en-us -w "$work/speech-raw.wav" -f "$text"
  ffmpeg -hide_banner -nostdin -loglevel error -y -i "$work/speech-raw.wav" -t 600 -ac 1 -ar 16000 -c:a pcm_s16le "$speech"
fi
if [[ ! -s "$media" ]]; then
  echo "making $media (10 minutes, the speech as its sound)…"
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -i "$speech" \
    -c:v libx264 -preset ultrafast -c:a aac -shortest "$media"
fi

if [[ ! -s "$long" ]]; then
  echo "making $long…"
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i anullsrc=r=16000:cl=mono -t "$long_seconds" \
    -c:a pcm_s16le "$long.part.wav" && mv "$long.part.wav" "$long"
fi

ninja -C "$build" speech_bench >/dev/null
BROLVEK_BENCH_SPEECH="$speech" BROLVEK_BENCH_MEDIA="$media" BROLVEK_BENCH_LONG="$long" \
  "$build/bench/speech_bench" "$@"
