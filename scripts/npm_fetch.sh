# Fetches one npm package without installing it: npm packs it into a
# temporary folder, the tarball is checked against its pinned integrity, and
# the whole package (or only the named members) is unpacked into a folder.
#   source scripts/npm_fetch.sh
#   npm_fetch <package@version> <sha512-integrity> <into> [member ...]
# Members are paths inside the tarball ("package/LICENSE"). On failure it
# names the cause on standard error, prefixed with $npm_fetch_caller (default
# "setup"), and returns non-zero; the temporary folder is removed either way.
npm_fetch() {
  local package="$1" integrity="$2" into="$3"
  shift 3
  local who="${npm_fetch_caller:-setup}" work
  work="$(mktemp -d)"
  if ! (cd "$work" && npm pack --silent --loglevel=error "$package" >/dev/null 2>/tmp/brolvek-npm-pack.log); then
    echo "$who: FAILED: npm pack $package (see /tmp/brolvek-npm-pack.log)" >&2
    rm -rf "$work"
    return 1
  fi
  local tarball=("$work"/*.tgz)
  if [[ "sha512-$(openssl dgst -sha512 -binary "${tarball[0]}" | base64 -w0)" != "$integrity" ]]; then
    echo "$who: FAILED: $package does not match its pinned checksum" >&2
    rm -rf "$work"
    return 1
  fi
  mkdir -p "$into"
  if ! tar -xzf "${tarball[0]}" -C "$into" "$@"; then
    echo "$who: FAILED: unpacking $package" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
}
