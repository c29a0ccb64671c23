#!/usr/bin/env bash
# The whole-run benchmark's ffmpeg logger ends the ffmpeg it runs when it is
# told to end (the signal passed on) and when it is killed outright, so that
# no encoder outlives the application it was started for.
#   bash tests/scripts/ffmpeg_call_logger_test.sh <ffmpeg_call_logger>
set -uo pipefail
logger="$1"
failed=0

alive() { [[ -r "/proc/$1/stat" && "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]]; }

# Whether the process catches SIGTERM: ffmpeg sets its handlers together, and
# a signal before them would go by the ones it was started with.
handles_signals() {
  local caught
  caught="$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null)" || return 1
  [[ -n "$caught" ]] && (((16#$caught >> 14) & 1))
}

# Waits up to 5 s for the logger's ffmpeg to start, and prints its pid.
ffmpeg_of() {
  local child
  for _ in $(seq 50); do
    child="$(pgrep -P "$1" -x ffmpeg)" && handles_signals "$child" && { echo "$child"; return 0; }
    sleep 0.1
  done
  return 1
}

check_signal() { # signal
  env -u BROLVEK_BENCH_CALLS "$logger" -hide_banner -loglevel error -nostdin -re -f lavfi -i anullsrc=r=8000 \
    -f null - &
  local pid=$! child
  if ! child="$(ffmpeg_of "$pid")"; then
    echo "FAIL: the logger started no ffmpeg"; kill -KILL "$pid" 2>/dev/null; failed=1; return
  fi
  kill "-$1" "$pid"
  for _ in $(seq 50); do alive "$child" || break; sleep 0.1; done
  if alive "$child"; then
    echo "FAIL: ffmpeg $child still runs 5 s after its logger got SIG$1"; kill -KILL "$child"; failed=1
  fi
  wait "$pid" 2>/dev/null
}

check_signal TERM
check_signal INT
check_signal KILL
exit "$failed"
