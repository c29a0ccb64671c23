#!/usr/bin/env bash
# Configuring the tree, as scripts/run.sh and scripts/setup.sh do before each
# build, says nothing on standard error: a configure that does is read as a
# fault (the speech library's sources once made git print "not a git
# repository" twice at every run).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/configure.out" 2>"$build/configure.err"
status=$?
if [[ $status -ne 0 ]]; then
  echo "FAIL: the configure failed (status $status)"
  cat "$build/configure.err"
  exit 1
fi
if [[ -s "$build/configure.err" ]]; then
  echo "FAIL: the configure wrote to standard error:"
  cat "$build/configure.err"
  exit 1
fi
echo "PASS"
