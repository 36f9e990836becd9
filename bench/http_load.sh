#!/usr/bin/env bash
# Loads the daemon's API server (the real daemon, tarnwick_d, as the user
# runs it, and beside it the bench host bench/http_bench with the same
# server) and nginx with one worker side by side on
# loopback, as wrk clients do: 2 threads, 32 connections, in two forms: kept
# connections (HTTP/1.1 keep-alive, as the desktop program and the bridge
# call) and a new connection for every request ("Connection: close"). Both
# answer /health with a small JSON body. The runs alternate (nginx, daemon,
# nginx, daemon, ...) so that a machine loaded by other work weighs on both
# alike; each line gives the requests a second and the server's CPU time per
# request, and the end the ratios of the medians (daemon / nginx) per form.
# Run by hand after a build:
#   bench/http_load.sh [build-dir] [seconds] [rounds]
set -euo pipefail
build="${1:-build}"
secs="${2:-10}"
rounds="${3:-3}"
bin="$build/bench/http_bench"
real="$build/daemon/tarnwick_d"
[ -x "$real" ] || { echo "build $real first" >&2; exit 1; }
bash "$(dirname "${BASH_SOURCE[0]}")/build.sh" "$build" http_bench >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is missing (scripts/setup installs nginx-light)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free loopback port below the ephemeral range, so wrk's own client ports
# never hold it.
free_port() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    p = random.randint(20000, 30000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); s.close(); print(p); break
    except OSError:
        s.close()
PY
}

# CPU time (user + system, in clock ticks) of a process and its children.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

# Waits until something accepts on the port: a loaded machine can take more
# than a fixed pause to start a server, and wrk against a closed port
# measures nothing.
wait_port() {  # port
  local i
  for ((i = 0; i < 200; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1 after 10 s" >&2
  return 1
}

start_nginx() {  # port -> sets server_pids
  local port=$1 keepalive=0
  [ "$form" = keep-alive ] && keepalive=75
  mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout $keepalive;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /health {
      default_type application/json;
      return 200 '{"service":"tarnwick_d","status":"ok","version":"bench"}';
    }
  }
}
CONF
  "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
  local master=$!
  pids+=("$master")
  wait_port "$port"
  server_pids=("$master" $(pgrep -P "$master" || true))
}

start_daemon() {  # port
  "$bin" daemon "$1" >/dev/null 2>&1 &
  local p=$!
  pids+=("$p")
  wait_port "$1"
  server_pids=("$p")
}

# The real daemon on a home of its own, measured once it answers "ok" and
# its start's own work has settled.
start_real() {  # port
  local home="$tmp/home-$RANDOM"
  mkdir -p "$home"
  HOME="$home" XDG_RUNTIME_DIR="$home" TARNWICK_MCP_PORT="$1" TARNWICK_LOG=warn "$real" >/dev/null 2>&1 &
  local p=$! i
  pids+=("$p")
  for ((i = 0; i < 600; i++)); do
    curl -sf "http://127.0.0.1:$1/health" 2>/dev/null | grep -q '"status":"ok"' && break
    sleep 0.1
  done
  sleep 3
  server_pids=("$p")
}

stop_server() {
  local p=${server_pids[0]}
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

declare -A rps_of us_of
run() {  # name starter
  local name=$1 starter=$2 port
  port=$(free_port)
  "$starter" "$port"
  local before after out rps reqs us close_header=()
  [ "$form" = close ] && close_header=(-H "Connection: close")
  before=$(cpu_ticks "${server_pids[@]}")
  out=$(wrk -t2 -c32 -d"${secs}s" "${close_header[@]}" "http://127.0.0.1:$port/health")
  after=$(cpu_ticks "${server_pids[@]}")
  stop_server
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  us=$(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.2f", t / hz * 1e6 / n; else print "-" }')
  printf '%-10s %-7s /health %10s req/s  %8s us CPU/request\n' "$form" "$name" "$rps" "$us"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then grep "Non-2xx\|Socket errors" <<<"$out"; fi
  rps_of[$form.$name]+="$rps "
  us_of[$form.$name]+="$us "
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds of ${secs}s, 2 threads, 32 connections"
forms=(keep-alive close)
for ((i = 0; i < rounds; i++)); do
  for form in "${forms[@]}"; do
    run nginx start_nginx
    run daemon start_real
    run host start_daemon
  done
done
median() { printf '%s\n' $@ | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for form in "${forms[@]}"; do
  for who in daemon host; do
    nr=$(median ${rps_of[$form.nginx]}) dr=$(median ${rps_of[$form.$who]})
    nu=$(median ${us_of[$form.nginx]}) du=$(median ${us_of[$form.$who]})
    awk -v f="$form" -v w="$who" -v dr="$dr" -v nr="$nr" -v du="$du" -v nu="$nu" 'BEGIN {
      printf "median %-10s: %s %.0f req/s, nginx %.0f req/s, ratio %.2f; CPU/request %s %.2f us, nginx %.2f us, ratio %.2f\n",
        f, w, dr, nr, dr / nr, w, du, nu, du / nu }'
  done
done
