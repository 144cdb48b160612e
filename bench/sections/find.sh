# ---------------------------------------------------------------------------
# find: a keyword search over a registry of 500 entries, against curl fetching
# the same list URL with the same identity
# ---------------------------------------------------------------------------
echo "== find"
(
  reg_data="$work/find-registry"
  mkdir -p "$reg_data"
  "$build/tools/registry-server/hivekit-registry" --port 0 --data "$reg_data" \
    --user bench:t-bench --worker w-bench > "$work/find-registry.out" 2>"$work/find-registry.err" &
  reg_pid=$!
  trap 'kill "$reg_pid" 2>/dev/null; wait "$reg_pid" 2>/dev/null || true' EXIT
  url=$(registry_url "$work/find-registry.out")
  [ -n "$url" ] || { echo "FAIL: the registry server did not start"; cat "$work/find-registry.err"; exit 0; }

  # One small package, uploaded once per entry through signed URLs and published.
  pkg="$work/find-pkg"
  mkdir -p "$pkg/.claude-plugin" "$pkg/skills/s"
  printf '{"name": "s", "version": "1.0.0", "description": "bench"}\n' > "$pkg/.claude-plugin/plugin.json"
  printf -- '---\nname: s\ndescription: bench\n---\n' > "$pkg/skills/s/SKILL.md"
  (cd "$pkg" && zip -qr "$work/find-pkg.zip" .)
  publish_one() {
    local i=$1 key="skill/staging/bench-$1.zip" put
    put=$(curl -s -H "Cookie: SESSION=t-bench" -H 'Content-Type: application/json' \
      -d "{\"s3Key\": \"$key\"}" "$url/api/file/sign_url" | jq -r '.data.url')
    curl -s -o /dev/null -T "$work/find-pkg.zip" "$put"
    curl -s -o /dev/null -H "Cookie: SESSION=t-bench" -H 'Content-Type: application/json' \
      -d "{\"metadata\": {\"name\": \"bench-skill-$i\", \"version\": \"1.0.$i\",
           \"description\": \"benchmark entry $i\", \"category\": \"c$((i % 7))\",
           \"author\": {\"name\": \"bench\"}, \"tags\": [\"bench\"]},
           \"objectKey\": \"$key\"}" "$url/api/skill/publish"
  }
  export -f publish_one
  export url work
  seq 1 500 | xargs -P 4 -I{} bash -c 'publish_one {}'
  total=$(curl -s -H 'X-Worker-Token: w-bench' "$url/worker/skill/list?keyword=bench-skill" |
    jq -r '.data.total // (.data.list | length)')
  echo "registry: $total entries match"

  export HIVEKIT_API_URL="$url" HIVEKIT_WEB_URL="$url" MAV_CLI_WORKER_TOKEN=w-bench
  ratio "find <keyword> (500 entries) vs curl -s" "<= 1.5x" \
    "$bin find bench-skill" \
    "curl -s -H 'X-Worker-Token: w-bench' $url/worker/skill/list?keyword=bench-skill"
)
