#!/usr/bin/env bash
# Sets up, builds, and runs every test suite: C++ (CTest), ThreadSanitizer,
# fuzzing, interface type check and unit tests (Vitest), and end-to-end tests
# (Chromium against the real executable). Prints how long each section took,
# and ends with one line: "N passed, N failed".
#
# Work that neither watches the clock nor needs many cores goes beside a
# section that leaves cores idle: the sanitizer build and run, the fuzzers'
# build, the type check and the interface build on a minimal Debian 12 (at low
# priority) beside the C++ tests, the
# bounded fuzzing beside the end-to-end tests. The interface unit tests,
# which use every core, run alone.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build"
jobs="${BROLVEK_JOBS:-$(nproc)}"
# On a machine of a few cores the sections run one after another.
overlap=1
(($(nproc) >= 4)) || overlap=0
# End-to-end files at once: each has its own executable, data and browser.
e2e_workers="${BROLVEK_E2E_WORKERS:-$(($(nproc) >= 4 ? 2 : 1))}"

run_started=$SECONDS
sections="$build/sections"
timings=()
note_time() { timings+=("$1 $2 s"); echo "-- $1: $2 s"; }

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }
source scripts/node_env.sh
note_time setup $((SECONDS - run_started))

started=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
if ! ninja -C "$build" -j "$jobs" >"$build/build.log" 2>&1; then
  grep -E "error|FAILED" "$build/build.log" | head -40
  echo "0 passed, 1 failed"
  exit 1
fi
note_time build $((SECONDS - started))
rm -rf "$sections"
mkdir -p "$sections"

# Each section writes "passed failed" to $sections/NAME.counts and its
# duration to $sections/NAME.time; its report goes to its standard output.
counts() { echo "$2 $3" >"$sections/$1.counts"; }

# Runs section NAME (the function section_NAME) beside what follows, at low
# priority when asked ("start_section NAME low"), and keeps its report and
# time for show_section; on a machine of a few cores it runs now instead.
declare -A section_pid=()
start_section() {
  local name="$1" priority="${2:-}"
  if ((overlap)); then
    (
      [[ "$priority" == low ]] && renice -n 10 -p "$BASHPID" >/dev/null
      t=$SECONDS
      "section_$name" >"$sections/$name.log" 2>&1
      echo $((SECONDS - t)) >"$sections/$name.time"
    ) &
    section_pid[$name]=$!
  else
    local t=$SECONDS
    "section_$name" >"$sections/$name.log" 2>&1
    echo $((SECONDS - t)) >"$sections/$name.time"
  fi
}
# Waits for section NAME and prints its header, report and time.
show_section() {
  local name="$1" title="$2"
  [[ -n "${section_pid[$name]:-}" ]] && wait "${section_pid[$name]}"
  echo "== $title"
  cat "$sections/$name.log"
  [[ -f "$sections/$name.counts" ]] || counts "$name" 0 1
  note_time "$name" "$(cat "$sections/$name.time" 2>/dev/null || echo "?")"
}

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

section_ctest() {
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 >"$build/ctest.log" 2>&1
  local rc=$?
  grep -E "tests passed|\*\*\*|Failed|Timeout" "$build/ctest.log" | grep -v "^ *[0-9]*/[0-9]* Test.*Passed" | tail -40
  local summary
  summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$build/ctest.log" | tail -1)
  if [[ -n "$summary" ]]; then
    local total bad skip
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
    skip=$(grep -c "\*\*\*Skipped" "$build/ctest.log")
    echo "$skip" >"$sections/ctest.skipped"
    counts ctest $((total - bad - skip)) "$bad"
  elif ((rc != 0)); then
    counts ctest 0 1
  else
    counts ctest 0 0
  fi
}

# A small separate build of the worker pools, cancel slot and child registry
# tests and the sources they need, under ThreadSanitizer.
section_tsan() {
  local tsan="$build/tsan"
  if cmake -S tests/tsan -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
     ninja -C "$tsan" -j 2 >"$tsan/build.log" 2>&1; then
    rm -f "$tsan/result.json"
    # Without address randomisation: some kernels map memory where the sanitizer cannot work.
    local norandom=(); setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
    TSAN_OPTIONS="halt_on_error=0 exitcode=66" "${norandom[@]}" "$tsan/test_tsan" --gtest_brief=1 \
      --gtest_output=json:"$tsan/result.json" >"$tsan/run.log" 2>&1
    local rc=$? p f
    read -r p f < <(python3 -c '
import json, sys
try:
    r = json.load(open(sys.argv[1])); print(r["tests"] - r["failures"], r["failures"])
except Exception:
    print(0, 1)' "$tsan/result.json")
    # A race report fails the run even when every assertion held.
    if ((rc != 0 && f == 0)); then f=1; fi
    grep -E "WARNING: ThreadSanitizer|FAILED" "$tsan/run.log" | head -20
    echo "tsan: $p passed, $f failed"
    counts tsan "$p" "$f"
  else
    grep -E "error|FAILED" "$tsan/build.log" 2>/dev/null | head -20
    counts tsan 0 1
  fi
}

# The fuzzers' sanitizer builds, early: the run below then starts at once.
section_fuzzbuild() {
  if bash scripts/fuzz_records.sh --build >"$build/fuzz-build.log" 2>&1; then
    counts fuzzbuild 0 0
  else
    grep -E "error|FAILED" "$build/fuzz-build.log" | head -20
    counts fuzzbuild 0 1
  fi
}

# Crashing inputs land in build-fuzz/crashes; kept ones are replayed by the C++ tests.
section_fuzz() {
  if bash scripts/fuzz_records.sh "${BROLVEK_FUZZ_SECONDS:-45}" >"$build/fuzz.log" 2>&1; then
    grep -E "^Done [0-9]+ runs" "$build/fuzz.log"
    counts fuzz 1 0
  else
    grep -E "ERROR|SUMMARY|error:|Test unit written" "$build/fuzz.log" | head -20
    counts fuzz 0 1
  fi
}

# The interface's set-up and build on a minimal Debian 12 whose only Node.js is
# Debian's own (downloads Debian packages and npm modules the first time).
section_debian_node() {
  if bash scripts/check_debian_node.sh >"$build/debian-node.log" 2>&1; then
    grep "^check_debian_node:" "$build/debian-node.log"
    counts debian_node 1 0
  else
    tail -30 "$build/debian-node.log"
    counts debian_node 0 1
  fi
}

section_tsc() {
  if (cd ui && npm run --silent typecheck); then counts tsc 1 0; else counts tsc 0 1; fi
}

section_unit() {
  (cd ui && npx vitest run --reporter=dot --reporter=json --outputFile="$build/vitest-unit.json")
  counts unit $(vitest_counts "$build/vitest-unit.json")
}

section_e2e() {
  local parallel=()
  ((e2e_workers > 1)) && parallel=(--fileParallelism --maxWorkers="$e2e_workers" --minWorkers=1)
  (cd ui && BROLVEK_BIN="$build/brolvek" npx vitest run --config vitest.e2e.config.ts "${parallel[@]}" \
    --reporter=default --reporter=json --outputFile="$build/vitest-e2e.json")
  counts e2e $(vitest_counts "$build/vitest-e2e.json")
}

started=$SECONDS
start_section tsan low
start_section fuzzbuild low
start_section tsc low
start_section debian_node low
echo "== C++ tests"
t=$SECONDS
section_ctest
note_time ctest $((SECONDS - t))
show_section tsan "ThreadSanitizer: worker pools, cancel slot, child registry"
show_section fuzzbuild "Fuzzers' build"
show_section tsc "Interface type check"
show_section debian_node "Interface set-up and build on Debian 12's own Node.js"
note_time "C++ tests, sanitizer, fuzzers' build and type check together" $((SECONDS - started))

echo "== Interface unit tests"
t=$SECONDS
section_unit
note_time unit $((SECONDS - t))

started=$SECONDS
start_section fuzz
echo "== End-to-end tests ($e2e_workers at once)"
t=$SECONDS
section_e2e
note_time e2e $((SECONDS - t))
show_section fuzz "Fuzzing the JSON record readers (bounded)"
note_time "end-to-end tests and fuzzing together" $((SECONDS - started))

passed=0
failed=0
for f in "$sections"/*.counts; do
  read -r p q <"$f"
  passed=$((passed + p))
  failed=$((failed + q))
done
skipped=$(cat "$sections/ctest.skipped" 2>/dev/null || echo 0)

echo "== Section times (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  %s\n' "${timings[@]}"
echo "  total: $((SECONDS - run_started)) s"
if ((skipped > 0)); then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
((failed == 0))
