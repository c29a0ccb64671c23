#!/usr/bin/env bash
# The one-way include rule of src/ (scripts/upward_includes.py): the tree
# keeps it, and the checker tells an upward include without a reason from one
# with a reason and from includes that point down or across a row.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
checker="$here/scripts/upward_includes.py"
failed=0

if ! python3 "$checker" --check; then
  echo "FAIL: an include in src/ points up a layer without a reason comment"
  failed=1
fi

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/store" "$tree/src/pipeline" "$tree/src/i18n" "$tree/src/error"
printf '#include "pipeline/stages.hpp"\n' >"$tree/src/store/up.cpp"
printf '#include "store/rows.hpp"\n#include "pipeline/local.hpp"\n' >"$tree/src/pipeline/down.cpp"
printf '#include "error/error.hpp"\n' >"$tree/src/i18n/across.cpp"

out="$(python3 "$checker" --src "$tree/src" --check)"
status=$?
[[ $status -eq 1 ]] || { echo "FAIL: an upward include without a reason passed (status $status)"; failed=1; }
grep -q 'src/store/up.cpp:1: includes pipeline/' <<<"$out" || { echo "FAIL: the upward include is not named: $out"; failed=1; }
if grep -q 'down.cpp\|across.cpp' <<<"$out"; then echo "FAIL: a downward or same-row include is listed: $out"; failed=1; fi

printf '#include "pipeline/stages.hpp"  // the stage ids are the runner'"'"'s\n' >"$tree/src/store/up.cpp"
python3 "$checker" --src "$tree/src" --check >/dev/null || { echo "FAIL: an upward include with a reason failed the check"; failed=1; }
printf '#include "pipeline/stages.hpp"  //\n' >"$tree/src/store/up.cpp"
python3 "$checker" --src "$tree/src" --check >/dev/null && { echo "FAIL: an empty comment counted as a reason"; failed=1; }

exit $failed
