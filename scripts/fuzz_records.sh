#!/usr/bin/env bash
# Fuzzes the JSON text readers of the configuration records, then the salvage
# of clip objects from damaged detection answers, with libFuzzer for a bounded
# time each (default 60 s): bash scripts/fuzz_records.sh [seconds]
# With --build, only builds the fuzzers (the test run builds them early).
# Crashing inputs are left in build-fuzz/crashes; copy them into
# tests/json/fuzz_regressions/ so that the ordinary tests replay them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_only=0
[[ "${1:-}" == --build ]] && build_only=1
seconds="${1:-60}"
out="$root/build-fuzz"
mkdir -p "$out/corpus" "$out/salvage-corpus" "$out/crashes"
cp -n "$root"/tests/json/fuzz_regressions/* "$out/corpus/" 2>/dev/null || true
cp -n "$root"/tests/fuzz/seeds/* "$out/corpus/" 2>/dev/null || true
cp -n "$root"/tests/fuzz/salvage_seeds/* "$out/salvage-corpus/" 2>/dev/null || true

# Builds a target when missing or older than a source or header it may use.
build_target() {
  local name="$1"; shift
  if [[ ! -x "$out/$name" ]] ||
     [[ -n "$(find "$root/src/json" "$root/src/domain" "$root/src/pipeline/detect" "$root/tests/fuzz" "$0" \
                 -newer "$out/$name" -print -quit)" ]]; then
    clang++-14 -std=c++2b -O1 -g -DBROLVEK_JSON_CORE_ONLY -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -I"$root/src" "$@" -lfmt -o "$out/$name"
  fi
}

# The sanitizer builds take minutes: each is redone only when its inputs
# changed. The two targets build, and then fuzz, side by side.
build_target records_fuzz "$root/tests/fuzz/records_fuzz.cpp" "$root/src/json/record.cpp" \
  "$root/src/domain/pipeline_config.cpp" "$root/src/domain/text_style.cpp" "$root/src/domain/model_config.cpp" &
records_build=$!
build_target salvage_fuzz "$root/tests/fuzz/salvage_fuzz.cpp" "$root/src/json/record.cpp" \
  "$root/src/pipeline/detect/salvage.cpp" &
salvage_build=$!
built=0
wait "$records_build" || built=1
wait "$salvage_build" || built=1
((built == 0)) || exit 1
((build_only == 0)) || exit 0

# Each fuzzer writes its own log; both are shown once they are done.
"$out/records_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/crashes/" -dict="$root/tests/fuzz/json.dict" "$out/corpus" >"$out/records.log" 2>&1 &
records_run=$!
"$out/salvage_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/crashes/salvage-" -dict="$root/tests/fuzz/json.dict" "$out/salvage-corpus" >"$out/salvage.log" 2>&1 &
salvage_run=$!
found=0
wait "$records_run" || found=1
wait "$salvage_run" || found=1
cat "$out/records.log" "$out/salvage.log"
exit "$found"
