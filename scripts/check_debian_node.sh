#!/usr/bin/env bash
# Builds the interface on a minimal Debian 12 whose only Node.js is Debian's own
# (18), as a user's bare system would: `scripts/setup.sh --interface`, then the
# interface build. Proves that setup brings a Node.js the tool chain supports.
#
# The minimal system is made once with debootstrap and kept as a tarball in the
# cache folder; each run unpacks a fresh copy, copies in the checkout's
# interface and setup, and removes the copy and every mount it made at the end.
# Downloaded Debian packages and npm modules are kept between runs.
#   bash scripts/check_debian_node.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/brolvek"
base="$cache/debian12-minbase.tar"
apt_cache="$cache/debian12-apt-archives"
npm_cache="$cache/debian12-npm"
mirror="${BROLVEK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

# debootstrap, chroot and the mounts need root.
[[ $(id -u) -eq 0 ]] || exec sudo bash "$0" "$@"
mkdir -p "$cache" "$apt_cache" "$npm_cache"

if [[ ! -f "$base" ]]; then
  echo "check_debian_node: making a minimal Debian 12 with debootstrap"
  fresh="$(mktemp -d /var/tmp/brolvek-debootstrap.XXXXXX)"
  if ! debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log" >&2
    rm -rf "$fresh"
    exit 1
  fi
  tar -C "$fresh" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$fresh"
fi

system="$(mktemp -d /var/tmp/brolvek-debian12.XXXXXX)"
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  # Nothing is left mounted below the copy before it is removed.
  if ! grep -q " $system/" /proc/mounts; then rm -rf "$system"; fi
}
trap cleanup EXIT
bind() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts+=("$2")
}

tar -C "$system" -xf "$base"
cp /etc/resolv.conf "$system/etc/resolv.conf"
# This machine's own certificate authorities (a network that inspects TLS has
# one of its own); ca-certificates adds them when setup installs it.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$system/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$system/usr/local/share/ca-certificates/"
fi
# A throwaway system: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$system/etc/dpkg/dpkg.cfg.d/brolvek-unsafe-io"
mount -t proc proc "$system/proc" && mounts+=("$system/proc")
bind /dev "$system/dev"
bind "$apt_cache" "$system/var/cache/apt/archives"
bind "$npm_cache" "$system/root/.npm"

# The interface's sources and what setup needs, without installed modules or output.
# Setup sources its helpers from scripts/, so the whole folder goes in.
mkdir -p "$system/src"
cp "$root/VERSION" "$system/src/"
cp -r "$root/scripts" "$system/src/"
tar -C "$root" --exclude=ui/node_modules --exclude=ui/dist --exclude=ui/test-results -cf - ui |
  tar -C "$system/src" -xf -

# Node.js reads the system's authorities only when told to.
chroot "$system" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt bash -c '
  set -euo pipefail
  cd /src
  bash scripts/setup.sh --interface
  system_node="$(/usr/bin/node --version)"
  source scripts/node_env.sh
  echo "check_debian_node: Debian node $system_node, building with node $(node --version)"
  [[ "$system_node" == v18.* ]] || { echo "check_debian_node: expected Debian 12 node 18, found $system_node" >&2; exit 1; }
  cd ui && npm run --silent build -- --logLevel warn
  test -s dist/index.html
'
echo "check_debian_node: the interface builds on Debian 12's own Node.js"
