#!/usr/bin/env bash
# Installs everything the build, the application and the tests need.
# Idempotent: when every package is present it only checks and stays quiet.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  # build
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev ccache
  # libraries
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libcpp-httplib-dev
  libssl-dev libsodium-dev libzip-dev libbrotli-dev zlib1g-dev libmagic-dev
  libfreetype-dev uuid-dev libopencv-dev libpocketsphinx-dev pocketsphinx-en-us
  libwebkit2gtk-4.1-dev libgtk-3-dev libnotify-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl sqlite3
  # child processes and fixtures
  ffmpeg yt-dlp espeak-ng sox python3 python3-onnx python3-numpy python3-skimage
  # built-in face detector (LBP cascade)
  opencv-data
  # the built-in fonts, merged from the interface's font packages at build time
  python3-fonttools python3-brotli
  # browser and display for interface tests
  chromium xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  # interface toolchain
  nodejs npm
)

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node/npm may come from outside Debian on a developer machine; only install them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/brolvek-apt.log 2>&1; then
    # Name the package that failed: try them one by one.
    for p in "${missing[@]}"; do
      if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$p" >>/tmp/brolvek-apt.log 2>&1; then
        echo "setup: FAILED to install Debian package '$p' (see /tmp/brolvek-apt.log)" >&2
        exit 1
      fi
    done
  fi
fi

# Interface modules: only when the lock file changed since the last install.
if [[ -f "$root/ui/package-lock.json" ]]; then
  stamp="$root/ui/node_modules/.brolvek-lock"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$root/ui/package-lock.json" "$stamp"; then
    echo "setup: npm ci in ui/"
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error >/tmp/brolvek-npm.log 2>&1) || {
      echo "setup: FAILED: npm ci in ui/ (see /tmp/brolvek-npm.log)" >&2
      tail -20 /tmp/brolvek-npm.log >&2
      exit 1
    }
    cp "$root/ui/package-lock.json" "$stamp"
  fi
fi
