#!/usr/bin/env bash
# Makes a talk video for the end-to-end test and the whole-run benchmark: two
# espeak-ng voices (a male "en-us" and a female "en-us+f3") taking turns, with
# short pauses between turns, over a generated picture: a grey studio wall, a
# moving test pattern as the "screen" and Debian's public-domain portrait
# (python3-skimage) as the person on camera, drifting slowly.
#
#   scripts/make_talk_video.sh OUT.mp4 SECONDS [HEIGHT] [FPS]
#
# HEIGHT is the picture's height (16:9, default 360), FPS its frame rate
# (default 25). The file is written under a private name and renamed when
# whole, so a half-made file is never mistaken for the video.
set -euo pipefail

out=${1:?usage: make_talk_video.sh OUT.mp4 SECONDS [HEIGHT] [FPS]}
seconds=${2:?usage: make_talk_video.sh OUT.mp4 SECONDS [HEIGHT] [FPS]}
height=${3:-360}
fps=${4:-25}
portrait=/usr/lib/python3/dist-packages/skimage/data/astronaut.png

for tool in espeak-ng ffmpeg; do
  command -v "$tool" >/dev/null || { echo "make_talk_video: $tool is missing" >&2; exit 1; }
done
[ -f "$portrait" ] || { echo "make_talk_video: $portrait is missing (python3-skimage)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lines=(
  "The quarterly numbers came in lower than we expected, mostly because shipping costs doubled over the summer."
  "That is true, but the new warehouse should bring those costs back down before the end of the year."
  "I hope so. The board wants a plan by next month, and they will ask about every single delay."
  "Then let us show them the timeline we drafted, with the three stages and the budget for each one."
  "Good idea. We should also mention the hiring freeze, because it changes who can run the second stage."
  "Right. I can talk to the regional managers this week and find out who has people to spare."
  "Please do, and ask them about the training program too, since the new software launches in spring."
  "Most of them finished the first module already. The second module opens on the fifteenth."
  "Here is the surprising part. We did not add a single tool this year. We removed two of them."
  "And every meeting got shorter. Nobody expected that from such a small change on a Monday morning."
  "So what would you tell a team that wants to try the same thing next quarter?"
  "Start with one habit, measure it for three weeks, and only then decide whether to keep it."
)

# Every line in both voices once; the turns reuse them.
ffmpeg -v error -nostdin -y -f lavfi -i anullsrc=r=22050:cl=mono -t 0.4 -c:a pcm_s16le "$work/pause.wav"
for i in "${!lines[@]}"; do
  espeak-ng -v en-us -w "$work/m$i.wav" "${lines[$i]}"
  espeak-ng -v en-us+f3 -w "$work/f$i.wav" "${lines[$i]}"
done

# Turns alternate voices and walk through the lines until the speech is long enough.
: >"$work/turns.txt"
total=0
turn=0
while [ "$total" -lt "$((seconds * 1000))" ]; do
  i=$((turn % ${#lines[@]}))
  voice=m
  [ $((turn % 2)) -eq 1 ] && voice=f
  printf "file '%s'\nfile '%s'\n" "$work/$voice$i.wav" "$work/pause.wav" >>"$work/turns.txt"
  bytes=$(stat -c %s "$work/$voice$i.wav")
  total=$((total + (bytes - 44) * 1000 / 44100 + 400))
  turn=$((turn + 1))
done
ffmpeg -v error -nostdin -y -f concat -safe 0 -i "$work/turns.txt" -c:a pcm_s16le "$work/speech.wav"

width=$(((height * 16 / 9 + 1) / 2 * 2))
face=$(((height * 5 / 6) / 2 * 2))
screen=$(((height * 2 / 5) / 2 * 2))
screen_w=$(((screen * 16 / 9) / 2 * 2))
partial="$(dirname "$out")/.partial-$$-$(basename "$out")"
ffmpeg -v error -nostdin -y \
  -f lavfi -i "color=c=0x3a3f44:s=${width}x${height}:r=${fps}:d=${seconds}" \
  -f lavfi -i "testsrc2=s=${screen_w}x${screen}:r=${fps}:d=${seconds}" \
  -framerate "$fps" -i "$portrait" \
  -i "$work/speech.wav" \
  -filter_complex "[2]scale=${face}:${face},setsar=1,loop=loop=-1:size=1[p];[0][1]overlay=x=W-w-W/20:y=H/10[s];[s][p]overlay=x='W/12+W/40*sin(t/7)':y='(H-h)/2+H/60*sin(t/5)':shortest=1,format=yuv420p[v]" \
  -map "[v]" -map 3:a -af apad -t "$seconds" \
  -c:v libx264 -preset veryfast -crf 23 -g "$((fps * 2))" -c:a aac -b:a 128k -ar 48000 -movflags +faststart \
  "$partial"
mv "$partial" "$out"
