#!/bin/sh
# Installs hivekit for the current user from the release site, in the layout
# the program's self-update keeps:
#   ~/.local/share/hivekit/versions/<version>/hivekit   the executable
#   ~/.local/bin/hivekit                                the command shim
# Served by the release site and run as `curl -fsSL <site>/install.sh | sh`.
#   ~/.local/share/hivekit/release-site                 the release site named
# HIVEKIT_INSTALL_BASE_URL names another release site (https, or plain http
# on this machine only); it is recorded for the self-update. An existing
# ~/.local/bin/hivekit that is not the shim is left alone and the install stops.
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
given=""
if [ -n "$base" ]; then given=1; else base=$default_base; fi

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
bin=$HOME/.local/bin
installation=$HOME/.local/share/hivekit

# The shim exactly as this script and the self-update write it.
is_our_shim() { # file
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  [ "$(wc -l <"$1" | tr -d ' ')" = 4 ] || return 1
  [ "$(sed -n 1,3p "$1")" = "#!/bin/sh
HIVEKIT_FORCE_CLI=1
export HIVEKIT_FORCE_CLI" ] || return 1
  # shellcheck disable=SC2016 # the shim's own text
  sed -n 4p "$1" | grep -Eqx 'exec "\$HOME/\.local/share/hivekit/versions/[0-9A-Za-z.+-]+/hivekit" "\$@"'
}
# Anything else at the command's place is the user's (a hivekit built from
# source and installed there, another program): never replaced unasked.
if [ -e "$bin/hivekit" ] || [ -L "$bin/hivekit" ]; then
  if ! is_our_shim "$bin/hivekit"; then
    {
      printf 'hivekit install: %s exists and is not the command shim this installer writes:\n' "$bin/hivekit"
      printf '  %s\n' "$(ls -ld "$bin/hivekit")"
      printf 'Nothing was installed. Move it away and run the installer again, for example:\n'
      printf '  mv %s %s.old\n' "$bin/hivekit" "$bin/hivekit"
    } >&2
    exit 1
  fi
fi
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

# A failed install leaves nothing behind: not the download, not the program
# when the shim could not follow, not a folder this run made.
work=$(mktemp -d)
tmp=""
shim_tmp=""
record_tmp=""
placed=""   # the program this run put in place, until the install is complete
made=""     # the folders this run made, deepest first, one a line
cleanup() {
  rm -rf "$work"
  [ -z "$tmp" ] || rm -f "$tmp"
  [ -z "$shim_tmp" ] || rm -f "$shim_tmp"
  [ -z "$record_tmp" ] || rm -f "$record_tmp"
  [ -z "$placed" ] || rm -f "$placed"
  printf '%s\n' "$made" | while IFS= read -r d; do
    [ -z "$d" ] || rmdir "$d" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 1' INT TERM
make_dir() { # dir: made with its missing parents, each noted
  [ -d "$1" ] && return 0
  make_dir "$(dirname "$1")"
  mkdir "$1" || die "cannot create $1"
  made="$1
$made"
}

fetch "$base/latest.json" "$work/latest.json" || die "cannot fetch $base/latest.json"

# latest.json read as the program reads it: the first MiB decoded as one JSON
# document, its top-level "version" and the asset under files.$key (the last
# of repeated keys winning, a null leaving a field as it was), every asset
# checked for its fields' types. Prints the version, whether the asset is
# there (1 or empty), its name, sha256 and size; or "error: <why>".
read_manifest() { # file
  dd if="$1" bs=1048576 count=1 2>/dev/null | od -An -v -tx1 |
    LC_ALL=C awk -v platform="$key" "$manifest_reader"
}
# shellcheck disable=SC2016 # an awk program, not shell text
manifest_reader='
# The bytes as od writes them, in hexadecimal; a NUL reads as \001, which no
# JSON text may hold where it stands.
{ for (i = 1; i <= NF; i++) c[++n] = byte[$i] }

function fail(m) { print "error: " m; bad = 1; exit 1 }
function ws() { while (pos <= n && (c[pos] == " " || c[pos] == "\t" || c[pos] == "\n" || c[pos] == "\r")) pos++ }
function hexval(h,   i, v) {
  v = 0
  for (i = 1; i <= 4; i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
  return v
}
# The string at pos. Long ones are cut (no field read here is long), and what
# none of those fields may hold becomes \001.
function str(   out, len, ch, h, v) {
  pos++; out = ""; len = 0
  for (;;) {
    if (pos > n) fail("unexpected end of JSON input")
    ch = c[pos]
    if (ch == "\"") { pos++; return out }
    if (ch == "\\") {
      ch = c[pos + 1]
      if (ch == "\"" || ch == "\\" || ch == "/") { pos += 2 }
      else if (ch == "b" || ch == "f" || ch == "n" || ch == "r" || ch == "t") { ch = "\001"; pos += 2 }
      else if (ch == "u") {
        h = c[pos + 2] c[pos + 3] c[pos + 4] c[pos + 5]
        if (h !~ /^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$/) fail("invalid escape in string")
        v = hexval(h)
        ch = (v >= 32 && v < 127) ? sprintf("%c", v) : "\001"
        pos += 6
      } else fail("invalid escape in string")
    } else {
      if (index(ctl, ch) > 0) fail("invalid character in string")
      pos++
    }
    if (len < 256) { out = out ch; len++ }
  }
}
function number(   t) {
  t = ""
  while (pos <= n && index("+-.eE0123456789", c[pos]) > 0) t = t c[pos++]
  if (t !~ /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?$/) fail("invalid number " t)
  return t
}
function literal(w,   i) {
  for (i = 1; i <= length(w); i++) if (c[pos + i - 1] != substr(w, i, 1)) fail("invalid character")
  pos += length(w)
}
# Where a member named `key` of a container at `path` stands (as in open_or_scalar).
function place(path, key) {
  if (path == "") return key == "version" ? "v" : key == "files" ? "f" : "-"
  if (path == "f") return key == platform ? "a" : "o"
  if (path == "a" || path == "o") return key == "name" ? path "n" : key == "sha256" ? path "s" : key == "size" ? path "z" : "-"
  return "-"
}
# A value that opens a container, or a scalar, at `path`: "" the top, "v" the
# version, "f" the files, "a" the asset of this platform and "o" another one, "an",
# "as", "az" (and "on", "os", "oz") the name, sha256 and size of an asset, "-"
# anything the program skips. True when a container was opened.
function open_or_scalar(path,   ch, t) {
  ws()
  if (pos > n) fail("unexpected end of JSON input")
  ch = c[pos]
  if (ch == "{" || ch == "[") {
    if (ch == "{" && (path == "v" || path ~ /^[ao][nsz]$/)) fail("cannot read an object into " path)
    if (ch == "[" && path != "-") fail("cannot read an array into " path)
    if (depth >= 10000) fail("exceeded max depth")
    if (path == "a") have = 1
    kind[++depth] = ch; where[depth] = path; pos++
    return 1
  }
  if (ch == "n") {
    literal("null")
    # A null leaves a field as it was; only the files map is emptied by one.
    if (path == "f") { have = 0; aname = ""; asha = ""; asize = "0" }
    if (path == "a") have = 1
    return 0
  }
  if (ch == "t" || ch == "f") {
    literal(ch == "t" ? "true" : "false")
    if (path != "-") fail("cannot read a boolean into " path)
    return 0
  }
  if (ch == "\"") {
    t = str()
    if (path == "f" || path == "a" || path == "o" || path ~ /z$/) fail("cannot read a string into " path)
    if (path == "v") version = t
    else if (path == "an") aname = t
    else if (path == "as") asha = t
    return 0
  }
  if (ch == "-" || index("0123456789", ch) > 0) {
    t = number()
    if (path ~ /z$/) {
      if (t !~ /^-?[0-9]+$/) fail("size is not a whole number")
      if (path == "az") asize = t
      return 0
    }
    if (path != "-") fail("cannot read a number into " path)
    return 0
  }
  fail("invalid character")
}
# After a container opened or a member ended: where the next member stands, or "!"
# when the innermost container closed, or "" when the value is complete.
function next_member(first,   key) {
  ws()
  if (kind[depth] == "{") {
    if (c[pos] == "}") { pos++; depth--; return "!" }
    if (!first) {
      if (c[pos] != ",") fail("expected a comma or a closing brace")
      pos++; ws()
    }
    if (c[pos] != "\"") fail("expected a key")
    key = str(); ws()
    if (c[pos] != ":") fail("expected a colon")
    pos++
    return place(where[depth], key)
  }
  if (c[pos] == "]") { pos++; depth--; return "!" }
  if (!first) {
    if (c[pos] != ",") fail("expected a comma or a closing bracket")
    pos++
  }
  return "-"
}
BEGIN {
  for (i = 1; i < 32; i++) ctl = ctl sprintf("%c", i)
  for (i = 0; i < 256; i++) byte[sprintf("%02x", i)] = i ? sprintf("%c", i) : "\001"
  asize = "0"
}
END {
  if (bad) exit 1
  pos = 1; depth = 0
  first = open_or_scalar("")
  while (depth > 0) {
    p = next_member(first)
    if (p == "!") { first = 0; continue }
    first = open_or_scalar(p)
  }
  ws()
  if (pos <= n) fail("invalid character after top-level value")
  print version; print have; print aname; print asha; print asize
}

'

parsed=$(read_manifest "$work/latest.json") || die "decode latest.json: ${parsed#error: }"
version=$(printf '%s\n' "$parsed" | sed -n 1p)
have=$(printf '%s\n' "$parsed" | sed -n 2p)
name=$(printf '%s\n' "$parsed" | sed -n 3p)
sha=$(printf '%s\n' "$parsed" | sed -n 4p | tr 'A-F' 'a-f')
size=$(printf '%s\n' "$parsed" | sed -n 5p)

printf '%s\n' "$version" | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]+)?' \
  || die "latest.json contains invalid version \"$version\""
[ "$have" = 1 ] || die "latest.json has no asset for $key"
[ "$name" = "$asset" ] || die "latest.json asset for $key is \"$name\", want \"$asset\""
printf '%s\n' "$sha" | grep -Eqx '[0-9a-f]{64}' || die "latest.json contains invalid sha256 for $key"
case $size in -*) die "latest.json contains invalid size for $key" ;; esac

dir=$installation/versions/$version
target=$dir/hivekit
make_dir "$dir"
chmod 755 "$dir"
tmp=$dir/.hivekit.new.$$-1
fetch "$base/$version/$asset" "$tmp" || die "cannot download $base/$version/$asset"
got_size=$(wc -c <"$tmp" | tr -d ' ')
if [ "${size:-0}" -gt 0 ] && [ "$got_size" -ne "$size" ]; then
  die "downloaded size mismatch: expected $size, got $got_size"
fi
got=$(sha256_of "$tmp")
[ "$got" = "$sha" ] || die "sha256 mismatch: expected $sha, got $got"
chmod 755 "$tmp"
[ -e "$target" ] || placed=$target
mv -f "$tmp" "$target"
tmp=""

# The release site the self-update asks later: the one named at install time,
# or (no record) the built-in one.
record=$installation/release-site
if [ -n "$given" ]; then
  record_tmp=$record.$$
  { printf '%s\n' "$base" >"$record_tmp" && mv -f "$record_tmp" "$record"; } || die "cannot write $record"
  record_tmp=""
else
  rm -f "$record"
fi

# The shim names the version relative to $HOME, exactly as the self-update writes it.
make_dir "$bin"
shim_tmp=$bin/.hivekit.shim.$$
# shellcheck disable=SC2016 # the shim expands $HOME and $@ when it runs
printf '#!/bin/sh\nHIVEKIT_FORCE_CLI=1\nexport HIVEKIT_FORCE_CLI\nexec "$HOME/.local/share/hivekit/versions/%s/hivekit" "$@"\n' \
  "$version" >"$shim_tmp"
chmod 755 "$shim_tmp"
mv -f "$shim_tmp" "$bin/hivekit"
shim_tmp=""
placed=""
made=""

# A daemon started from an older version moves to this one.
HIVEKIT_FORCE_CLI=1 HIVEKIT_NO_UPDATE=1 "$target" daemon restart-if-outdated --non-interactive \
  </dev/null >/dev/null 2>&1 || true

printf 'hivekit %s installed: the program %s, the command %s\n' "$version" "$target" "$bin/hivekit"
# shellcheck disable=SC2016 # $PATH is for the user to type
case :${PATH:-}: in
  *:"$bin":*) ;;
  *) printf 'Add %s to your PATH, for example: export PATH="%s:$PATH"\n' "$bin" "$bin" ;;
esac
