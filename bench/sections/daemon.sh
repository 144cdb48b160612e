# shellcheck shell=bash
# ---------------------------------------------------------------------------
# daemon: an idle, connected daemon's CPU time over 60 s and its private
# memory, its private memory after 1,000 handled events (a leak shows as
# growth), and the time from a `config` event to the skill in the agent's
# folder against a plain `hivekit add <name>` of the same skill, both timed by
# the same shell loop.
# ---------------------------------------------------------------------------
echo "== daemon"
(
  export HOME="$work/daemonhome"
  mkdir -p "$HOME/.claude" "$HOME/.hivekit"
  idle_seconds=${HIVEKIT_BENCH_IDLE_SECONDS:-60}
  rounds=${HIVEKIT_BENCH_DAEMON_ROUNDS:-10}

  cat >"$work/daemonseed.json" <<'SEED'
{"users": [{"name": "alice"}],
 "groups": [{"name": "team", "skills": []}],
 "devices": [{"deviceId": "bench-device", "refreshToken": "bench-refresh", "user": "alice",
              "groups": ["team"]}]}
SEED
  srv_out="$work/daemonregistry.out"
  "$build/tools/registry-server/hivekit-registry" --port 0 --data "$work/daemonregistry" \
    --seed "$work/daemonseed.json" --auto-approve alice --test-control >"$srv_out" 2>&1 &
  srv=$!
  daemon=""
  trap 'kill $daemon $srv 2>/dev/null; wait $daemon $srv 2>/dev/null || true' EXIT
  use_registry "$srv_out" || exit 1

  # Alice logs in and publishes the skill that both sides install.
  skill="$work/daemonskill/bench-notes"
  mkdir -p "$skill/.claude-plugin" "$skill/skills/bench-notes"
  printf '{"name": "bench-notes", "version": "1.0.0", "description": "bench", "author": {"name": "bench"}, "category": "productivity"}\n' \
    >"$skill/.claude-plugin/plugin.json"
  printf -- '---\nname: bench-notes\ndescription: bench\n---\nNotes.\n' >"$skill/skills/bench-notes/SKILL.md"
  if ! browser_login "$work/daemonlogin.out" ||
    ! (cd "$skill" && "$bin" publish >"$work/daemonpublish.out" 2>&1); then
    echo "FAIL: login or publish"; cat "$work/daemonlogin.out" "$work/daemonpublish.out"
    exit 1
  fi

  installed="$HOME/.claude/skills/bench-notes/SKILL.md"
  # A 2 ms pause without a process: a read that times out on a FIFO no one writes.
  mkfifo "$work/daemontick"
  exec 9<>"$work/daemontick"
  # Waits (at most 30 s) until the test command $1 holds, looking every 2 ms;
  # times are bash's own clock in microseconds, so no process is started.
  until_true() {
    local give_up=$((${EPOCHREALTIME/./} + 30000000))
    until eval "$1"; do
      if [ "${EPOCHREALTIME/./}" -gt "$give_up" ]; then echo "FAIL: gave up waiting for: $1"; exit 1; fi
      read -rt 0.002 -u 9 || true
    done
  }
  assign() {
    curl -s -o /dev/null -X POST "$url/__control/seed" -H 'Content-Type: application/json' \
      -d "{\"groups\": [{\"name\": \"team\", \"skills\": [$1]}]}"
  }

  # The plain add, with no daemon running: add, then remove untimed.
  add_total=0
  for _ in $(seq 1 "$rounds"); do
    t0=${EPOCHREALTIME/./}
    "$bin" add bench-notes -a claude-code -y >/dev/null 2>&1
    t1=${EPOCHREALTIME/./}
    [ -e "$installed" ] || { echo "FAIL: add did not install"; exit 1; }
    add_total=$((add_total + t1 - t0))
    "$bin" remove bench-notes -y >/dev/null 2>&1
  done

  printf 'bench-refresh\n' >"$HOME/.hivekit/device_refresh_token"
  "$bin" daemon run >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon=$!
  until_true '"$bin" daemon status --json 2>/dev/null | grep -q "\"state\": *\"running\""'
  until_true '[ "$(curl -s "$url/__control/streams" | jq -r .data.count)" -ge 1 ]'

  # From the config event to the skill in the agent's folder; the curl that
  # makes the server send the event is counted against the daemon.
  sync_total=0
  for _ in $(seq 1 "$rounds"); do
    t0=${EPOCHREALTIME/./}
    assign '{"name": "bench-notes", "versionPolicy": "^1.0.0"}'
    until_true '[ -e "$installed" ]'
    t1=${EPOCHREALTIME/./}
    sync_total=$((sync_total + t1 - t0))
    until_true 'grep -q "\"bench-notes\"" "$HOME/.hivekit/lock.json" 2>/dev/null'
    assign ''
    until_true '[ ! -e "$installed" ] && ! grep -q "\"bench-notes\"" "$HOME/.hivekit/lock.json"'
  done
  awk -v d="$sync_total" -v a="$add_total" -v n="$rounds" 'BEGIN {
    printf "config event to installed skill vs hivekit add <name>: %.3f ms vs %.3f ms = %.2fx (goal <= 1.5x)\n",
      d / n / 1e3, a / n / 1e3, d / a }'

  # utime + stime of the daemon, in clock ticks.
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }
  # What the daemon alone costs the machine: the pages no other process
  # shares. Its code and read-only data are file pages the system keeps
  # cached and may drop at will, so the resident set says little.
  private_kib() { awk '/^Private_(Clean|Dirty):/ { kib += $2 } END { print kib }' "/proc/$daemon/smaps_rollup"; }
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks)
  sleep "$idle_seconds"
  after=$(cpu_ticks)
  awk -v t=$((after - before)) -v hz="$hz" -v s="$idle_seconds" 'BEGIN {
    printf "idle daemon CPU over %d s: %.0f ms = %.2f%% of a core (goal <= 1%%)\n", s, t * 1000 / hz, t * 100 / hz / s }'
  private_idle=$(private_kib)

  # Handled events: published versions of a skill this device does not have,
  # each planned, found to need nothing, and recorded as the stream's cursor.
  # Prints the last event's id.
  events() {
    python3 - "$url" "$1" <<'PY'
import http.client, json, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
last = ""
for i in range(int(sys.argv[2])):
    c = http.client.HTTPConnection(u.hostname, u.port)
    body = json.dumps({"type": "skill.version_published",
                       "skill": {"name": "not-here", "version": "1.0.%d" % i}})
    c.request("POST", "/__control/events", body, {"Content-Type": "application/json"})
    last = json.loads(c.getresponse().read())["data"]["event_id"]
    c.close()
print(last)
PY
  }
  state="$HOME/.hivekit/daemon/client_state.json"
  handled() { grep -q "\"lastEventId\": *\"$1\"" "$state" 2>/dev/null; }
  last=$(events 100)
  until_true 'handled "$last"'
  private_warm=$(private_kib)
  last=$(events 1000)
  until_true 'handled "$last"'
  private_after=$(private_kib)
  echo "daemon private memory: idle ${private_idle} KiB, after 100 events ${private_warm} KiB, after 1,000 more ${private_after} KiB (goal <= 8192 KiB, no growth)"
  grep -E '^Private_(Clean|Dirty)' "/proc/$daemon/smaps_rollup" | tr -s ' \t' ' ' | paste -sd, | sed 's/^/  of which /'
  if [ -n "${HIVEKIT_BENCH_SMAPS:-}" ]; then
    awk '/^[0-9a-f]+-/ { name = $6 } /^Private_(Clean|Dirty):/ { kib[name] += $2 } END { for (n in kib) if (kib[n] >= 256) printf "  %6d KiB %s\n", kib[n], n }' \
      "/proc/$daemon/smaps" | sort -rn
  fi
  kill -TERM "$daemon"
  wait "$daemon" 2>/dev/null || true
  daemon=""
)
