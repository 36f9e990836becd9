#!/usr/bin/env bash
# The daemon under different allocator settings, side by side. Each kind is
# "name=settings" (GLIBC_TUNABLES given to the daemon as the user's own; it
# adds its own settings for what they leave out, base/allocator_settings.h).
# By default the per-thread caches off (as the daemon runs) against on (=7,
# the C library's default); KINDS="a1=glibc.malloc.arena_max=1
# a2=glibc.malloc.arena_max=2 a4=glibc.malloc.arena_max=4" compares arena
# counts. Each round starts a fresh daemon of each kind in turn (so that a
# machine loaded by other work weighs on all alike), adds 2,000 to-dos, and
# loads it with wrk (2 threads, 16 connections) on one read route after
# another. Each line gives the requests a second per route, the daemon's CPU
# time per request and its resident memory (anonymous part) after the load;
# the end the medians.
# Run by hand after a build:
#   [KINDS="..."] bench/allocator_bench.sh [build-dir] [seconds per route] [rounds]
set -euo pipefail
build="${1:-build}"
secs="${2:-8}"
rounds="${3:-3}"
daemon="$build/daemon/tarnwick_d"
[ -x "$daemon" ] || { echo "build $daemon first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

routes=("/todos" "/search?q=quarterly%20plan&limit=10" "/stats/overview" "/health")
ticks=$(getconf CLK_TCK)

read -r -a kinds <<< "${KINDS:-off=glibc.malloc.tcache_count=0 on=glibc.malloc.tcache_count=7}"

one_run() {  # name settings -> "rps1 rps2 ... cpu_us_per_request rss_mb anon_mb"
  local kind="$1" home="$tmp/$1-$RANDOM"
  mkdir -p "$home"
  GLIBC_TUNABLES="$2" HOME="$home" XDG_RUNTIME_DIR="$home" TARNWICK_MCP_PORT=0 TARNWICK_LOG=warn "$daemon" >/dev/null 2>&1 &
  pid=$!
  local port="" token=""
  for _ in $(seq 600); do
    if [ -s "$home/.tarnwick/effective-port" ] && [ -s "$home/.tarnwick/api-token" ]; then
      port=$(cat "$home/.tarnwick/effective-port"); token=$(cat "$home/.tarnwick/api-token")
      # Served once the boot is done ("starting" until then).
      curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$port/health" 2>/dev/null \
        | grep -q '"status":"ok"' && break
    fi
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the daemon did not come up" >&2; exit 1; }
  python3 -c '
import sys, json, http.client
port, token = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
for i in range(2000):
    body = json.dumps({"text": f"follow up on the quarterly plan {i}"})
    c.request("POST", "/todos/add", body, {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); r.read()
    if r.status != 200: sys.exit(f"/todos/add answered {r.status}")
' "$port" "$token"
  local out="" total=0
  local before after
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  for r in "${routes[@]}"; do
    local rps n
    read -r rps n < <(wrk -t2 -c16 -d"${secs}s" -H "Authorization: Bearer $token" "http://127.0.0.1:$port$r" \
      | awk '/Requests\/sec/ {rps=$2} /requests in/ {n=$1} END {printf "%.0f %d\n", rps, n}')
    out+="$rps "
    total=$((total + n))
  done
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local rss anon
  rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  anon=$(awk '/^RssAnon/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  local cpu_us=$(( (after - before) * 1000000 / ticks ))
  echo "$out$(awk -v c="$cpu_us" -v n="$total" 'BEGIN {printf "%.1f", c / n}') $rss $anon"
}

printf '%-5s %s  cpu_us/req  rss_mb  anon_mb\n' "kind" "$(printf '%s  ' "${routes[@]}")"
for k in "${kinds[@]}"; do : > "$tmp/${k%%=*}"; done
for round in $(seq "$rounds"); do
  for k in "${kinds[@]}"; do
    line=$(one_run "${k%%=*}" "${k#*=}")
    echo "$line" >> "$tmp/${k%%=*}"
    printf '%-5s %s\n' "${k%%=*}" "$line"
  done
done
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
cols=$(( ${#routes[@]} + 3 ))
for k in "${kinds[@]}"; do
  kind="${k%%=*}"
  meds=""
  for c in $(seq "$cols"); do meds+="$(awk -v c="$c" '{print $c}' "$tmp/$kind" | median) "; done
  printf 'median %-3s %s\n' "$kind" "$meds"
done
