#!/usr/bin/env bash
# The setup's one way to fetch an npm package (scripts/npm_fetch.sh): a tarball
# that matches its pinned integrity is unpacked, whole or by members; one that
# does not is refused by name and nothing of it is unpacked. The package is a
# local folder, so npm packs it without the network.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/scripts/node_env.sh" 2>/dev/null
source "$here/scripts/npm_fetch.sh"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg/models"
printf '{"name":"brolvek-fetch-fixture","version":"1.0.0"}\n' >"$work/pkg/package.json"
echo "licence text" >"$work/pkg/LICENSE"
echo "weights" >"$work/pkg/models/a.onnx"
(cd "$work" && npm pack --silent ./pkg >/dev/null 2>&1) || { echo "FAIL: npm cannot pack the fixture"; exit 1; }
integrity="sha512-$(openssl dgst -sha512 -binary "$work"/brolvek-fetch-fixture-1.0.0.tgz | base64 -w0)"
# The temporary folders npm_fetch makes go here, to see that none is left.
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"

npm_fetch "$work/pkg" "$integrity" "$work/whole" || fail "a matching package was refused"
[[ "$(cat "$work/whole/package/models/a.onnx" 2>/dev/null)" == weights ]] || fail "the whole package was not unpacked"

npm_fetch "$work/pkg" "$integrity" "$work/some" package/LICENSE || fail "members of a matching package were refused"
[[ -f "$work/some/package/LICENSE" && ! -e "$work/some/package/models" ]] || fail "members other than the named ones were unpacked"

message="$(npm_fetch_caller=check npm_fetch "$work/pkg" "sha512-AAAA" "$work/refused" 2>&1)" && fail "a changed package was accepted"
[[ "$message" == "check: FAILED: $work/pkg does not match its pinned checksum" ]] || fail "the refusal says: $message"
[[ ! -e "$work/refused" ]] || fail "a refused package left files"

npm_fetch "$work/absent" "$integrity" "$work/none" 2>/dev/null && fail "a package npm cannot pack was accepted"
[[ -z "$(ls -A "$work/tmp")" ]] || fail "temporary folders were left: $(ls -A "$work/tmp")"

((failed)) && exit 1
echo "npm_fetch: all cases hold"
