#!/usr/bin/env bash
# The faces stage with the built-in models: how well it follows real faces
# (a face 60 px wide in 1080p, two at once, mirrored, over a moving test
# pattern), one face through the recognition network, and the whole stage
# over a 60-s 720p proxy against its anchor: exactly the ffmpeg runs the
# stage makes, done bare (bench/faces_stage_bench.cpp says how). The stage
# and its anchor run RUNS times each (default 3), alternating, and the
# medians of their wall and CPU times are compared, with the load average
# before and after beside them. Not part of scripts/test.sh.
#   bash bench/faces_stage.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" faces_stage_bench >/dev/null
bench="$build/bench/faces_stage_bench"

"$bench" --benchmark_filter='BM_FacesTargets|BM_FaceDescriptor'

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "${RUNS:-3}"); do
  "$bench" --benchmark_filter='BM_FacesStage|BM_BareDecode' --benchmark_format=json \
    >"$results/run-$run.json" 2>/dev/null
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$load_before" "$load_after" <<'EOF'
import json, pathlib, statistics, sys
folder, before, after = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
runs = {"BM_FacesStage": [], "BM_BareDecode": []}
label = ""
for path in sorted(folder.glob("run-*.json")):
    for b in json.loads(path.read_text())["benchmarks"]:
        name = b["name"].split("/")[0]
        if name not in runs:
            continue
        if b.get("error_occurred"):
            sys.exit(f"{name} failed: {b.get('error_message')}")
        runs[name].append((b["real_time"], b["cpu_s"]))
        label = b.get("label", label) if name == "BM_BareDecode" else label
stage, bare = runs["BM_FacesStage"], runs["BM_BareDecode"]
if not stage or not bare:
    sys.exit("no runs recorded")
def median(values, i):
    return statistics.median(v[i] for v in values)
print(f"anchor: {label}")
print(f"load average (1, 5, 15 min): {before} before, {after} after; {len(stage)} runs each")
print(f"faces stage: wall {median(stage, 0):.2f} s, CPU {median(stage, 1):.2f} s (medians; walls "
      + ", ".join(f"{v[0]:.2f}" for v in stage) + ")")
print(f"bare decode: wall {median(bare, 0):.2f} s, CPU {median(bare, 1):.2f} s (medians; walls "
      + ", ".join(f"{v[0]:.2f}" for v in bare) + ")")
print(f"stage / bare decode: wall {median(stage, 0) / median(bare, 0):.2f}x, "
      f"CPU {median(stage, 1) / median(bare, 1):.2f}x")
EOF
