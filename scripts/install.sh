#!/bin/sh
# Installs hivekit for the current user from the release site, in the layout
# the program's self-update keeps:
#   ~/.local/share/hivekit/versions/<version>/hivekit   the executable
#   ~/.local/bin/hivekit                                the command shim
# Served by the release site and run as `curl -fsSL <site>/install.sh | sh`.
# HIVEKIT_INSTALL_BASE_URL names another release site (https, or plain http
# on this machine only).
set -eu

default_base=https://hivekit.example.com/releases
key=linux_amd64
asset=hivekit_linux_amd64

die() {
  printf 'hivekit install: %s\n' "$*" >&2
  exit 1
}

base=${HIVEKIT_INSTALL_BASE_URL:-}
base=$(printf '%s' "$base" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e 's:/*$::')
[ -n "$base" ] || base=$default_base

# The downloaded program is run: plain http only where nobody can sit between.
case $base in
  https://*) ;;
  http://*)
    hostport=${base#http://}
    hostport=${hostport%%/*}
    hostport=${hostport##*@}
    case $hostport in
      \[::1\] | \[::1\]:*) ;;
      *)
        host=${hostport%:*}
        case $host in
          localhost) ;;
          *[!0-9.]* | "") die "release site must use https: $base" ;;
          127.*.*.*) ;;
          *) die "release site must use https: $base" ;;
        esac
        ;;
    esac
    ;;
  *) die "release site must use https: $base" ;;
esac

[ -n "${HOME:-}" ] || die "HOME is not set"
fetch() { # url file
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --proto '=https,http' -o "$2" "$1"
  elif command -v wget >/dev/null 2>&1; then
    wget -q -O "$2" "$1"
  else
    die "neither curl nor wget is installed"
  fi
}
sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256 "$1" | cut -d' ' -f1
  else
    openssl dgst -sha256 -r "$1" | cut -d' ' -f1
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
fetch "$base/latest.json" "$work/latest.json" || die "cannot fetch $base/latest.json"

# latest.json on one line, then the top-level version and this platform's asset.
manifest=$(tr -d '\r\n\t' <"$work/latest.json")
field() { # text key -> the string or number value of "key"
  printf '%s' "$1" | sed -n "s/.*\"$2\"[[:space:]]*:[[:space:]]*\"\{0,1\}\([^\",}]*\)\"\{0,1\}.*/\1/p" |
    sed 's/[[:space:]]*$//'
}
entry=$(printf '%s' "$manifest" | sed -n "s/.*\"$key\"[[:space:]]*:[[:space:]]*{\([^}]*\)}.*/\1/p")
[ -n "$entry" ] || die "latest.json has no asset for $key"
version=$(printf '%s' "$manifest" | sed "s/\"$key\"[[:space:]]*:[[:space:]]*{[^}]*}//" | sed -n 's/.*"version"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')
name=$(field "$entry" name)
sha=$(field "$entry" sha256 | tr 'A-F' 'a-f')
size=$(field "$entry" size)

printf '%s\n' "$version" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]+)?$' \
  || die "latest.json contains invalid version \"$version\""
[ "$name" = "$asset" ] || die "latest.json asset for $key is \"$name\", want \"$asset\""
printf '%s\n' "$sha" | grep -Eq '^[0-9a-f]{64}$' || die "latest.json contains invalid sha256 for $key"
case ${size:-0} in *[!0-9]*) die "latest.json contains invalid size for $key" ;; esac

dir=$HOME/.local/share/hivekit/versions/$version
target=$dir/hivekit
mkdir -p "$dir"
chmod 755 "$dir"
tmp=$dir/.hivekit.new.$$
trap 'rm -rf "$work" "$tmp"' EXIT INT TERM
fetch "$base/$version/$asset" "$tmp" || die "cannot download $base/$version/$asset"
got_size=$(wc -c <"$tmp" | tr -d ' ')
if [ "${size:-0}" -gt 0 ] && [ "$got_size" -ne "$size" ]; then
  die "downloaded size mismatch: expected $size, got $got_size"
fi
got=$(sha256_of "$tmp")
[ "$got" = "$sha" ] || die "sha256 mismatch: expected $sha, got $got"
chmod 755 "$tmp"
mv -f "$tmp" "$target"

# The shim names the version relative to $HOME, exactly as the self-update writes it.
bin=$HOME/.local/bin
mkdir -p "$bin"
shim_tmp=$bin/.hivekit.shim.$$
trap 'rm -rf "$work" "$shim_tmp"' EXIT INT TERM
# shellcheck disable=SC2016 # the shim expands $HOME and $@ when it runs
printf '#!/bin/sh\nHIVEKIT_FORCE_CLI=1\nexport HIVEKIT_FORCE_CLI\nexec "$HOME/.local/share/hivekit/versions/%s/hivekit" "$@"\n' \
  "$version" >"$shim_tmp"
chmod 755 "$shim_tmp"
mv -f "$shim_tmp" "$bin/hivekit"

# A daemon started from an older version moves to this one.
HIVEKIT_FORCE_CLI=1 HIVEKIT_NO_UPDATE=1 "$target" daemon restart-if-outdated --non-interactive \
  </dev/null >/dev/null 2>&1 || true

printf 'hivekit %s installed: %s\n' "$version" "$bin/hivekit"
# shellcheck disable=SC2016 # $PATH is for the user to type
case :${PATH:-}: in
  *:"$bin":*) ;;
  *) printf 'Add %s to your PATH, for example: export PATH="%s:$PATH"\n' "$bin" "$bin" ;;
esac
