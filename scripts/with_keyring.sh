#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# keyring (gnome-keyring), so keyring code can be tested headless.
set -euo pipefail
home="$(mktemp -d -t brolvek-keyring-XXXXXX)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Not exec'd: the trap removes the private home once the session has ended.
status=0
dbus-run-session -- bash -c '
  printf "%s" "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  BROLVEK_TEST_KEYRING=1 exec "$@"' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
exit "$status"
