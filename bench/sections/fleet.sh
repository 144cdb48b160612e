# shellcheck shell=bash
# ---------------------------------------------------------------------------
# fleet: K daemons, each with its own HOME and a registered device, against
# one hivekit-registry. At 200: all connected, then one group assignment and
# one publish within the group's policy each reach every daemon. At K (1,000,
# fewer on a machine of two cores or less): all connected and served, then the
# server's and each daemon's idle CPU and private memory.
# ---------------------------------------------------------------------------
echo "== fleet"
(
  cores=$(nproc)
  full=${HIVEKIT_BENCH_FLEET:-1000}
  if [ -z "${HIVEKIT_BENCH_FLEET:-}" ] && [ "$cores" -le 2 ]; then
    full=300
    echo "fleet: $cores cores, so K = $full instead of 1,000"
  fi
  first=$((full < 200 ? full : 200))
  idle_seconds=${HIVEKIT_BENCH_IDLE_SECONDS:-60}
  # The server and this shell each hold a descriptor or two per daemon.
  ulimit -n "$(ulimit -Hn)"

  fleet="$work/fleet"
  mkdir -p "$fleet"
  python3 - "$full" >"$fleet/seed.json" <<'PY'
import json, sys
k = int(sys.argv[1])
print(json.dumps({
    "users": [{"name": "alice"}],
    "groups": [{"name": "team", "skills": []}],
    "devices": [{"deviceId": "fleet-%d" % i, "refreshToken": "fleet-refresh-%d" % i,
                 "user": "alice", "groups": ["team"]} for i in range(k)],
}))
PY
  srv_out="$fleet/registry.out"
  "$build/tools/registry-server/hivekit-registry" --port 0 --data "$fleet/registry" \
    --seed "$fleet/seed.json" --auto-approve alice --test-control >"$srv_out" 2>&1 &
  srv=$!
  pids=()
  stop_all() {
    [ ${#pids[@]} -gt 0 ] && kill -TERM "${pids[@]}" 2>/dev/null
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    kill "$srv" 2>/dev/null
    wait "$srv" 2>/dev/null || true
  }
  trap stop_all EXIT
  use_registry "$srv_out" || exit 1

  # Alice publishes the skill the group will assign; its SKILL.md names the version.
  export HOME="$fleet/alice"
  mkdir -p "$HOME"
  skill="$fleet/skill/fleet-notes"
  mkdir -p "$skill/.claude-plugin" "$skill/skills/fleet-notes"
  publish_version() {
    printf '{"name": "fleet-notes", "version": "%s", "description": "bench", "author": {"name": "bench"}}\n' \
      "$1" >"$skill/.claude-plugin/plugin.json"
    printf -- '---\nname: fleet-notes\ndescription: bench\n---\nversion %s\n' "$1" \
      >"$skill/skills/fleet-notes/SKILL.md"
    (cd "$skill" && "$bin" publish >"$fleet/publish.out" 2>&1)
  }
  if ! browser_login "$fleet/login.out" || ! publish_version 1.0.0; then
    echo "FAIL: login or publish"; cat "$fleet/login.out" "$fleet/publish.out"
    exit 1
  fi

  now_us() { echo "${EPOCHREALTIME/./}"; }
  streams() { curl -s "$url/__control/streams" | jq -r .data.count; }
  # How many daemons have version $1 of the skill in their agent's folder.
  installed() {
    grep -lsx "version $1" "$fleet"/d*/.claude/skills/fleet-notes/SKILL.md | wc -l
  }
  # Waits (at most $3 s) until command $1 prints at least $2; prints the seconds
  # since $4 (a time from now_us; by default when the wait began).
  wait_for() {
    local t0=${4:-$(now_us)} give_up have
    give_up=$(($(now_us) + $3 * 1000000))
    until have=$($1) && [ "$have" -ge "$2" ]; do
      if [ "$(now_us)" -gt "$give_up" ]; then
        echo "FAIL: $1 reached $have of $2 in $3 s" >&2
        return 1
      fi
      sleep 0.02
    done
    awk -v d=$(($(now_us) - t0)) 'BEGIN { printf "%.2f", d / 1e6 }'
  }
  start_daemons() {
    local i
    for i in $(seq "$1" $(($2 - 1))); do
      local home="$fleet/d$i"
      mkdir -p "$home/.claude" "$home/.hivekit"
      printf 'fleet-refresh-%d\n' "$i" >"$home/.hivekit/device_refresh_token"
      HOME="$home" "$bin" daemon run >/dev/null 2>&1 &
      pids+=($!)
    done
  }
  assign() {
    curl -s -o /dev/null -X POST "$url/__control/seed" -H 'Content-Type: application/json' \
      -d "{\"groups\": [{\"name\": \"team\", \"skills\": [$1]}]}"
  }

  t0=$(now_us)
  start_daemons 0 "$first"
  took=$(wait_for streams "$first" 120 "$t0") || exit 1
  echo "K=$first: all $first event streams connected ${took} s after the first daemon started"

  assign '{"name": "fleet-notes", "versionPolicy": "^1.0.0"}'
  took=$(wait_for "installed 1.0.0" "$first" 60) || exit 1
  echo "K=$first: one group assignment installed on every daemon in ${took} s (goal <= 2 s)"

  publish_version 1.0.1 || { echo "FAIL: publish 1.0.1"; cat "$fleet/publish.out"; exit 1; }
  took=$(wait_for "installed 1.0.1" "$first" 60) || exit 1
  echo "K=$first: a publish within the policy (^1.0.0) updated every daemon ${took} s after publish returned (goal <= 2 s)"

  if [ "$full" -gt "$first" ]; then
    t0=$(now_us)
    start_daemons "$first" "$full"
    launched=$(awk -v d=$(($(now_us) - t0)) 'BEGIN { printf "%.2f", d / 1e6 }')
    took=$(wait_for streams "$full" 600 "$t0") || exit 1
    echo "K=$full: all $full event streams connected ${took} s after $((full - first)) more daemons began to start (starting them took ${launched} s)"
    took=$(wait_for "installed 1.0.1" "$full" 600 "$t0") || exit 1
    echo "K=$full: every daemon authenticated, pulled its configuration and installed fleet-notes 1.0.1 within ${took} s"
  fi

  # Idle: nothing changes; every daemon sends its heartbeat every 30 s.
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
  private_kib() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
  hz=$(getconf CLK_TCK)
  srv_before=$(cpu_ticks "$srv")
  declare -A before
  for p in "${pids[@]}"; do before[$p]=$(cpu_ticks "$p"); done
  sleep "$idle_seconds"
  srv_after=$(cpu_ticks "$srv")
  daemon_stats=$(for p in "${pids[@]}"; do
    echo "$(($(cpu_ticks "$p") - before[$p])) $(private_kib "$p")"
  done)
  echo "K=$full: $(streams) streams open after ${idle_seconds} s idle"
  awk -v t=$((srv_after - srv_before)) -v hz="$hz" -v s="$idle_seconds" -v k="$full" -v priv="$(private_kib "$srv")" 'BEGIN {
    printf "K=%d: idle server CPU over %d s: %.0f ms = %.2f%% of a core; private memory %d KiB (%.1f KiB per daemon)\n",
      k, s, t * 1000 / hz, t * 100 / hz / s, priv, priv / k }'
  echo "$daemon_stats" | awk -v hz="$hz" -v s="$idle_seconds" '{
      cpu += $1; if ($1 > max_cpu) max_cpu = $1; priv += $2; if ($2 > max_priv) max_priv = $2; n++ }
    END { printf "each daemon idle over %d s: CPU %.3f%% of a core on average (at most %.3f%%); private memory %.0f KiB on average (at most %d KiB)\n",
      s, cpu * 100 / hz / s / n, max_cpu * 100 / hz / s, priv / n, max_priv }'
)
