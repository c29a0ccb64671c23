#!/usr/bin/env bash
# Which Node.js versions may build the interface (scripts/node_env.sh), and
# that the checkout's own Node.js goes first on the PATH only when present.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
failed=0

check() { # version expected(yes|no)
  local got=no
  node_version_supported "$1" && got=yes
  if [[ "$got" != "$2" ]]; then echo "FAIL: $1 supported=$got, expected $2"; failed=1; fi
}

fake_root="$(mktemp -d)"
trap 'rm -rf "$fake_root"' EXIT
(
  brolvek_root="$fake_root"
  PATH=/usr/bin:/bin
  source "$here/scripts/node_env.sh"
  [[ "$PATH" == /usr/bin:/bin ]] || { echo "FAIL: PATH changed without a tool-folder node: $PATH"; exit 1; }
)
((failed |= $?))

brolvek_root="$fake_root"
mkdir -p "$fake_root/.tools/node/bin"
printf '#!/bin/sh\necho v22.24.0\n' >"$fake_root/.tools/node/bin/node"
chmod +x "$fake_root/.tools/node/bin/node"
PATH=/usr/bin:/bin
source "$here/scripts/node_env.sh"
source "$here/scripts/node_env.sh"
[[ "$PATH" == "$fake_root/.tools/node/bin:/usr/bin:/bin" ]] || { echo "FAIL: PATH is $PATH"; failed=1; }
[[ "$(node --version)" == v22.24.0 ]] || { echo "FAIL: node on PATH is not the tool folder's"; failed=1; }

# Debian 12's own node, the edges of Vite's and Tailwind's ranges, odd answers.
check v18.20.4 no
check v20.18.3 no
check v20.19.0 yes
check v20.20.2 yes
check v21.7.3 no
check v22.11.0 no
check v22.12.0 yes
check v24.1.0 yes
check "" no
check garbage no

((failed)) && exit 1
echo "node_env: all cases hold"
