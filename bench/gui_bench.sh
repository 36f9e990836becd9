#!/usr/bin/env bash
# Desktop program benchmarks, run by hand (never part of ctest):
#   cold start to the dashboard's first paint, idle CPU over one minute with
#   the windows hidden, RSS of tarnwick and its web processes with the
#   dashboard open, and the size of the embedded front-end.
# Usage: bench/gui_bench.sh [build dir]   (default: build)
# Runs in a private session: Xvfb, openbox, a session bus, a temporary HOME.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
program="$build/gui/tarnwick"
driver="/usr/bin/python3 $root/tests/gui_e2e_driver.py"
[ -x "$program" ] || { echo "no $program; build first"; exit 1; }

work="$(mktemp -d)"
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
pids=()
trap cleanup EXIT
mkdir -p "$work/home/run" && chmod 700 "$work/home/run"
display=":$((300 + RANDOM % 400))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
sleep 1
export HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run" DISPLAY="$display" NO_COLOR=1
openbox >/dev/null 2>&1 & pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 & pids+=($!)
until [ -S "$work/bus" ]; do sleep 0.05; done

# A user past onboarding and signed in, whose database exists, so that the
# tray offers the dashboard.
mkdir -p "$HOME/.tarnwick" "$HOME/.local/share/com.velto.tarnwick"
printf '%s' '{"access_token":"a","refresh_token":"r","expires_at":4102444800,"user_id":"u","email":null,"auth_kind":"better_auth"}' \
  > "$HOME/.tarnwick/session.json"
chmod 600 "$HOME/.tarnwick/session.json"
mkdir -p "$HOME/.local/share/tarnwick" && : > "$HOME/.local/share/tarnwick/tarnwick.db"
# A port of its own, so that the run never meets a daemon of another run
# (or of a test) on the default port.
port=$((20000 + RANDOM % 20000))
cat > "$HOME/.tarnwick/config.toml" <<TOML
db_path = "$HOME/.local/share/tarnwick/tarnwick.db"
identity_path = "$HOME/.tarnwick/identity.txt"
log_dir = "$HOME/.local/share/tarnwick/logs"
flush_interval_ms = 5000
coalesce_window_secs = 300
working_memory_capacity = 2000
enable_vector_search = true
mcp_port = $port
TOML
printf '%s' '{"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true}' \
  > "$HOME/.local/share/com.velto.tarnwick/onboarding-state.json"

ms() { date +%s%3N; }

# The processes of one tarnwick: itself and its web processes (not the daemon).
family() {
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do
    case "$(cat /proc/$c/comm 2>/dev/null)" in tarnwick_d) ;; *) family "$c" ;; esac
  done
}
cpu_ticks() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '{print $14+$15}' /proc/$p/stat 2>/dev/null || echo 0))); done; echo $t; }
rss_kb() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '/VmRSS/{print $2}' /proc/$p/status 2>/dev/null || echo 0))); done; echo $t; }
# Proportional set size: shared library pages counted once across the family.
pss_kb() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0))); done; echo $t; }

# 1. Cold start to the dashboard's first paint (the dashboard is asked for
#    through the tray as soon as the tray item is there).
t0=$(ms)
"$program" >"$work/out.log" 2>&1 & app=$!; pids+=($app)
until $driver tray-props >/dev/null 2>&1; do sleep 0.02; done
t_tray=$(ms)
$driver tray-click Dashboard >/dev/null
until grep -q "window settings: first paint" "$work/out.log"; do sleep 0.01; done
t_paint=$(ms)
echo "tray item up:                 $((t_tray - t0)) ms after start (seen by the bus driver, whose own start is slow)"
echo "dashboard first paint:        $((t_paint - t0)) ms after start ($((t_paint - t_tray)) ms after the click, driver included)"
# The program's own log times: no driver in between.
logms() { date -d "$(grep -m1 "$1" "$work/out.log" | cut -d' ' -f1)" +%s%3N; }
echo "tray icon created:            $(( $(logms 'tray: icon created') - t0 )) ms after start (program log)"
echo "click to first paint:         $(( $(logms 'window settings: first paint') - $(logms 'tray: settings picked') )) ms (program log)"

# 3. RSS with the dashboard open (after it settled).
sleep 5
echo "RSS tarnwick + web processes: $(( $(rss_kb $app) / 1024 )) MB summed, $(( $(pss_kb $app) / 1024 )) MB proportional ($(family $app | wc -l) processes)"

# 2. Idle CPU over one minute with the windows hidden.
$driver a11y-click "Close settings" "push button" >/dev/null 2>&1 || true
sleep 5
hz=$(getconf CLK_TCK)
c0=$(cpu_ticks $app); s0=$(ms)
sleep 60
c1=$(cpu_ticks $app); s1=$(ms)
awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((s1 - s0)) \
  'BEGIN { printf "idle CPU over %.0f s:          %.3f %% of one core\n", ms/1000, 100 * (c/hz) / (ms/1000) }'
kill -INT $app; wait $app 2>/dev/null || true

# 4. The embedded front-end: everything, and the scripts the dashboard loads first.
gen="$build/gui/assets/tw_frontend/tw_frontend.cpp"
if [ -f "$gen" ]; then
  awk -F'[{},"]+' '/^    \{"\//{ total += $4; if ($2 ~ /\.js$/) js += $4 }
    END { printf "embedded front-end:           %.1f KB compressed (all files), scripts %.1f KB compressed\n", total/1024, js/1024 }' "$gen"
fi
