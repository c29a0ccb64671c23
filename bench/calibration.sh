#!/usr/bin/env bash
# Device calibration: the whole run's wall time against its 180-s budget, and
# the faces stage's chosen worker count against a hand sweep of the same stage
# (the chosen count should reach 85% of the best throughput found by hand).
# Not part of scripts/test.sh: it runs for several minutes.
#   bash bench/calibration.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" calibration_bench >/dev/null
out="$(mktemp --suffix=.json)"
trap 'rm -f "$out"' EXIT
"$build/bench/calibration_bench" --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"}
whole = next(b for n, b in runs.items() if n.startswith("BM_WholeCalibration"))
print(f"whole calibration: {whole['real_time']:.1f} s of its 180-s budget, {int(whole['stages_measured'])} stages measured")
hand = {int(b["workers"]): b["frames_per_s"] for n, b in runs.items()
        if n.startswith("BM_FacesStage/workers:") and not n.startswith("BM_FacesStage/workers:0/")}
chosen = next(b for n, b in runs.items() if n.startswith("BM_FacesStage/workers:0/"))
best_workers = max(hand, key=hand.get)
for w in sorted(hand):
    print(f"  faces stage, {w} workers by hand: {hand[w]:.1f} frames/s")
ratio = chosen["frames_per_s"] / hand[best_workers]
print(f"faces stage as chosen: {int(chosen['workers'])} workers, {chosen['frames_per_s']:.1f} frames/s = "
      f"{100 * ratio:.0f}% of the best by hand ({best_workers} workers); within 15%: {'yes' if ratio >= 0.85 else 'no'}")
PY
