# ---------------------------------------------------------------------------
# self-update: `hivekit --version` of a managed installation, whose check at
# start reads the update state and spawns the background update (unless one
# holds the update lock), versus the same command with HIVEKIT_NO_UPDATE=1.
# A background update waits a second before it asks the site, so that it does
# not compete with the commands that started and followed it, and holds the
# update lock meanwhile: in a round of back-to-back starts one update runs about
# once a second, not one per start. hyperfine cannot give two commands
# different environments, so the two are timed in alternating rounds.
# ---------------------------------------------------------------------------
echo "== self-update check at start"
(
  export HOME="$work/updatehome"
  mkdir -p "$HOME"
  version=$("$bin" --version)
  # A release site on 127.0.0.1 offering the running version: every background
  # update fetches latest.json and finds nothing newer.
  site="$work/updatesite"
  mkdir -p "$site/$version"
  cp "$bin" "$site/$version/hivekit_linux_amd64"
  printf '{"version": "%s", "files": {"linux_amd64": {"name": "hivekit_linux_amd64", "sha256": "%s", "size": %s}}}\n' \
    "$version" "$(sha256sum "$bin" | cut -d' ' -f1)" "$(wc -c <"$bin" | tr -d ' ')" >"$site/latest.json"
  python3 -u -m http.server --bind 127.0.0.1 0 --directory "$site" >"$work/updatesite.out" 2>&1 &
  site_pid=$!
  trap 'kill $site_pid 2>/dev/null || true' EXIT
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$work/updatesite.out" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  export HIVEKIT_INSTALL_BASE_URL="http://127.0.0.1:$port"
  sh scripts/install.sh >/dev/null
  managed="$HOME/.local/share/hivekit/versions/$version/hivekit"

  if HIVEKIT_NO_UPDATE= LD_DEBUG=files "$managed" --version 2>&1 | grep -q libcurl; then
    echo "FAIL: the check at start loads libcurl"
  else
    echo "the check at start loads no libcurl"
  fi

  # mean seconds of `managed --version` with HIVEKIT_NO_UPDATE set to $1
  mean_with() {
    HIVEKIT_NO_UPDATE=$1 hyperfine -N --warmup 5 --min-runs 40 --export-json "$work/upd.json" \
      "$managed --version" >/dev/null 2>&1
    jq '.results[0].mean' "$work/upd.json"
  }
  # Between rounds the last background update ends, so that neither round runs
  # beside the other's.
  settle() {
    for _ in $(seq 1 100); do [ -e "$HOME/.hivekit/update.lock" ] || break; sleep 0.1; done
  }
  on=0
  off=0
  for _ in 1 2 3; do
    on=$(awk -v a="$on" -v b="$(mean_with '')" 'BEGIN { print a + b }')
    settle
    off=$(awk -v a="$off" -v b="$(mean_with 1)" 'BEGIN { print a + b }')
  done
  awk -v on="$on" -v off="$off" 'BEGIN {
    printf "--version managed (check, spawn) vs HIVEKIT_NO_UPDATE=1: %.3f ms vs %.3f ms = %.2fx (goal <= 1.2x)\n",
      on / 3 * 1000, off / 3 * 1000, on / off }'
  # The last background updates end before the site goes away.
  settle
  kill $site_pid 2>/dev/null || true
)
