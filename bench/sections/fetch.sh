# ---------------------------------------------------------------------------
# fetch: a 20 MB package through the local registry server, end to end
# (download, integrity, unpack aside, move into the cache) versus curl -o of
# the same download URL plus bsdtar -xf.
# ---------------------------------------------------------------------------
echo "== fetch (local registry server)"
(
  export HOME="$work/fetchhome"
  # A package publishes its skills/ folder: 200 files of 100 kB of random bytes.
  pkgskill="$work/fetchpkg/skills/big"
  mkdir -p "$HOME" "$pkgskill"
  for f in $(seq 1 200); do head -c 100000 /dev/urandom > "$pkgskill/part$f.bin"; done
  printf -- '---\nname: big\ndescription: bench\n---\n' > "$pkgskill/SKILL.md"
  mkdir -p "$work/fetchpkg/.claude-plugin"
  printf '{"name": "big", "version": "1.0.0", "description": "bench", "author": {"name": "bench"}}\n' \
    > "$work/fetchpkg/.claude-plugin/plugin.json"
  "$build/tools/registry-server/hivekit-registry" --port 0 --data "$work/fetchdata" \
    --user alice:t-alice > "$work/fetchserver.out" 2>&1 &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  url=$(registry_url "$work/fetchserver.out")
  "$tool" publish "$url" t-alice "$work/fetchpkg" big 1.0.0
  ratio "fetch 20 MB vs curl -o + bsdtar -xf" "<= 1.3x" \
    "$tool fetch $url t-alice big 1.0.0" \
    "bash -c 'rm -rf $work/fx && mkdir $work/fx && curl -s -b SESSION=t-alice -o $work/fx.zip \"$url/api/skill/download?name=big&version=1.0.0\" && bsdtar -xf $work/fx.zip -C $work/fx'"

  # Memory must not grow with the download: a 400 MiB package (four files of
  # 100 MiB of random bytes, stored nearly uncompressed) fetched end to end.
  hugeskill="$work/hugepkg/skills/huge"
  mkdir -p "$hugeskill" "$work/hugepkg/.claude-plugin"
  for f in 1 2 3 4; do head -c 104857600 /dev/urandom > "$hugeskill/part$f.bin"; done
  printf -- '---\nname: huge\ndescription: bench\n---\n' > "$hugeskill/SKILL.md"
  printf '{"name": "huge", "version": "1.0.0", "description": "bench", "author": {"name": "bench"}}\n' \
    > "$work/hugepkg/.claude-plugin/plugin.json"
  "$tool" publish "$url" t-alice "$work/hugepkg" huge 1.0.0
  rss=$( { /usr/bin/time -f '%M' "$tool" fetch "$url" t-alice huge 1.0.0 >/dev/null; } 2>&1 | tail -1)
  curl_rss=$( { /usr/bin/time -f '%M' curl -s -b SESSION=t-alice -o "$work/huge.zip" \
    "$url/api/skill/download?name=huge&version=1.0.0"; } 2>&1 | tail -1)
  echo "fetch 400 MiB: peak resident $((rss / 1024)) MiB (goal <= 64 MiB); curl -o of the same: $((curl_rss / 1024)) MiB"
  rm -rf "$work/hugepkg" "$work/huge.zip" "$HOME/.hivekit"

  kill $server 2>/dev/null || true
  wait $server 2>/dev/null || true
)
