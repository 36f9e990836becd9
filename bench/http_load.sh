#!/usr/bin/env bash
# Loads the API server and a reference server with wrk, side by side on
# loopback: /health and one authenticated GET route, one connection per
# request (both servers close after each reply). Run by hand after a build:
#   bench/http_load.sh [build-dir] [seconds]
set -euo pipefail
build="${1:-build}"
secs="${2:-10}"
bin="$build/bench/http_bench"
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }

# Ports below the ephemeral range, so wrk's own client ports never hold them.
run() {  # name mode port path [header]
  local name=$1 mode=$2 port=$3 path=$4 header=${5:-}
  "$bin" "$mode" "$port" >/dev/null 2>&1 &
  local pid=$!
  sleep 0.5
  local args=(-t2 -c32 -d"${secs}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$port$path")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
  if grep -q "Non-2xx" <<<"$out"; then grep "Non-2xx\|Socket errors" <<<"$out"; fi
}

run "reference /health"               reference 19511 /health
run "daemon    /health"               daemon    19512 /health
run "reference GET (fixed reply)"     reference 19513 /mcp/clients/seen
run "daemon    GET /mcp/clients/seen" daemon    19514 /mcp/clients/seen "Authorization: Bearer bench-token"
