#!/usr/bin/env bash
# Fuzzes the JSON text readers of the configuration records with libFuzzer for a
# bounded time (default 60 s): bash scripts/fuzz_records.sh [seconds]
# Crashing inputs are left in build-fuzz/crashes; copy them into
# tests/json/fuzz_regressions/ so that the ordinary tests replay them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
out="$root/build-fuzz"
mkdir -p "$out/corpus" "$out/crashes"
cp -n "$root"/tests/json/fuzz_regressions/* "$out/corpus/" 2>/dev/null || true
cp -n "$root"/tests/fuzz/seeds/* "$out/corpus/" 2>/dev/null || true

sources=("$root/tests/fuzz/records_fuzz.cpp" "$root/src/json/record.cpp"
  "$root/src/domain/pipeline_config.cpp" "$root/src/domain/text_style.cpp" "$root/src/domain/model_config.cpp")
# The sanitizer build takes minutes: redo it only when a source or header changed.
if [[ ! -x "$out/records_fuzz" ]] ||
   [[ -n "$(find "$root/src/json" "$root/src/domain" "$root/tests/fuzz" "$0" -newer "$out/records_fuzz" -print -quit)" ]]; then
  clang++-14 -std=c++2b -O1 -g -DBROLVEK_JSON_CORE_ONLY -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$root/src" "${sources[@]}" -lfmt -o "$out/records_fuzz"
fi

"$out/records_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/crashes/" -dict="$root/tests/fuzz/json.dict" "$out/corpus"
