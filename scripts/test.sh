#!/usr/bin/env bash
# Sets up, builds, and runs every test suite: C++ (CTest), interface unit tests
# (Vitest) and end-to-end tests (Chromium against the real executable).
# Ends with one line: "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build"
jobs="${BROLVEK_JOBS:-$(nproc)}"

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
if ! ninja -C "$build" -j "$jobs" >"$build/build.log" 2>&1; then
  grep -E "error|FAILED" "$build/build.log" | head -40
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
skipped=0
add_counts() { passed=$((passed + $1)); failed=$((failed + $2)); }

# Reads numPassedTests/numFailedTests (plus failed suites) from a Vitest JSON report.
vitest_counts() {
  node -e '
    const fs = require("fs");
    try {
      const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
      const badSuites = r.testResults.filter(t => t.status === "failed" && t.assertionResults.length === 0).length;
      console.log(r.numPassedTests, r.numFailedTests + badSuites);
    } catch { console.log(0, 1); }' "$1"
}

echo "== C++ tests"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 >"$build/ctest.log" 2>&1
ctest_rc=$?
grep -E "tests passed|\*\*\*|Failed|Timeout" "$build/ctest.log" | grep -v "^ *[0-9]*/[0-9]* Test.*Passed" | tail -40
summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$build/ctest.log" | tail -1)
if [[ -n "$summary" ]]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  skip=$(grep -c "\*\*\*Skipped" "$build/ctest.log")
  skipped=$((skipped + skip))
  add_counts $((total - bad - skip)) "$bad"
elif ((ctest_rc != 0)); then
  add_counts 0 1
fi

echo "== ThreadSanitizer: worker pools, cancel slot, child registry"
# A small separate build of just those tests and the sources they need.
tsan="$build/tsan"
if cmake -S tests/tsan -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
   ninja -C "$tsan" >"$tsan/build.log" 2>&1; then
  rm -f "$tsan/result.json"
  # Without address randomisation: some kernels map memory where the sanitizer cannot work.
  norandom=(); setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
  TSAN_OPTIONS="halt_on_error=0 exitcode=66" "${norandom[@]}" "$tsan/test_tsan" --gtest_brief=1 \
    --gtest_output=json:"$tsan/result.json" >"$tsan/run.log" 2>&1
  tsan_rc=$?
  read -r p f < <(python3 -c '
import json, sys
try:
    r = json.load(open(sys.argv[1])); print(r["tests"] - r["failures"], r["failures"])
except Exception:
    print(0, 1)' "$tsan/result.json")
  # A race report fails the run even when every assertion held.
  if ((tsan_rc != 0 && f == 0)); then f=1; fi
  grep -E "WARNING: ThreadSanitizer|FAILED" "$tsan/run.log" | head -20
  echo "tsan: $p passed, $f failed"
  add_counts "$p" "$f"
else
  grep -E "error|FAILED" "$tsan/build.log" 2>/dev/null | head -20
  add_counts 0 1
fi

echo "== Fuzzing the JSON record readers (bounded)"
# Crashing inputs land in build-fuzz/crashes; kept ones are replayed by the C++ tests.
if bash scripts/fuzz_records.sh "${BROLVEK_FUZZ_SECONDS:-45}" >"$build/fuzz.log" 2>&1; then
  grep -E "^Done [0-9]+ runs" "$build/fuzz.log"
  add_counts 1 0
else
  grep -E "ERROR|SUMMARY|error:|Test unit written" "$build/fuzz.log" | head -20
  add_counts 0 1
fi

echo "== Interface type check"
if (cd ui && npx tsc --noEmit); then add_counts 1 0; else add_counts 0 1; fi

echo "== Interface unit tests"
(cd ui && npx vitest run --reporter=dot --reporter=json --outputFile="$build/vitest-unit.json")
read -r p f < <(vitest_counts "$build/vitest-unit.json")
add_counts "$p" "$f"

echo "== End-to-end tests"
(cd ui && BROLVEK_BIN="$build/brolvek" npx vitest run --config vitest.e2e.config.ts \
  --reporter=default --reporter=json --outputFile="$build/vitest-e2e.json")
read -r p f < <(vitest_counts "$build/vitest-e2e.json")
add_counts "$p" "$f"

if ((skipped > 0)); then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
((failed == 0))
