# shellcheck shell=bash
# ---------------------------------------------------------------------------
# publish: a 20 MB package to the local registry server versus packing the
# same folder with zip -qr and uploading it with curl -T
# ---------------------------------------------------------------------------
echo "== publish"
(
  export HOME="$work/pubhome"
  mkdir -p "$HOME"
  pub="$work/pubpkg"
  mkdir -p "$pub/.claude-plugin" "$pub/skills/big"
  printf -- '---\nname: big\ndescription: bench\n---\n' > "$pub/skills/big/SKILL.md"
  # Random bytes: the archive stays about 20 MB, as a package of binaries would.
  head -c 20000000 /dev/urandom > "$pub/skills/big/data.bin"

  srv_out="$work/registry.out"
  "$build/tools/registry-server/hivekit-registry" --port 0 --user alice:t-alice \
    --auto-approve alice > "$srv_out" 2>&1 &
  srv=$!
  trap 'kill "$srv" 2>/dev/null; wait "$srv" 2>/dev/null || true' EXIT
  use_registry "$srv_out" || exit 1

  # alice logs in.
  if ! browser_login "$work/publogin.out"; then
    echo "FAIL: login to the registry server"; cat "$work/publogin.out"
    exit 1
  fi

  # Every publish needs a new version: a counter bumps the manifest before each
  # run (both commands pay for it).
  cat > "$work/pubnext" <<EOF
#!/bin/sh
n=\$(cat "$work/pubcount" 2>/dev/null || echo 0)
n=\$((n + 1))
echo "\$n" > "$work/pubcount"
printf '{"name": "bigpkg", "version": "1.0.%s", "description": "bench", "author": {"name": "bench"}, "category": "data"}\n' "\$n" > "$pub/.claude-plugin/plugin.json"
EOF
  chmod +x "$work/pubnext"

  # The baseline's upload address: one signed staging URL, reused by every run.
  key="skill/staging/$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n').zip"
  put_url=$(curl -s -X POST -H 'Cookie: SESSION=t-alice' -H 'Content-Type: application/json' \
    -d "{\"uploadType\": \"s3\", \"bucketName\": \"qel-resource-new\", \"region\": \"ap-southeast-1\", \"s3Key\": \"$key\"}" \
    "$url/api/file/sign_url" | jq -r '.data.url')

  ratio "publish 20 MB vs zip -qr + curl -T" "<= 1.3x" \
    "bash -c '$work/pubnext && cd $pub && $bin publish >/dev/null'" \
    "bash -c '$work/pubnext && cd $pub && rm -f $work/pub.zip && zip -qr $work/pub.zip . && curl -sf -T $work/pub.zip \"$put_url\" >/dev/null'"
)
