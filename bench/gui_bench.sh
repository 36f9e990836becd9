#!/usr/bin/env bash
# Desktop program benchmarks, run by hand (never part of ctest):
#   1. cold start to the settings window's first paint: the program is
#      started and its tray's "Dashboard" picked as soon as the tray item is
#      on the bus; the page itself reports its first drawn frame to the
#      program, which logs it with the time since the process started;
#   2. RSS of tarnwick and its WebKit processes with the settings window
#      open: summed over the processes (a shared library counts once per
#      process), of the processes as one group (each resident page once;
#      needs root to read page frames), and PSS (shared pages split with
#      every other process of the machine that maps them);
#   3. idle CPU of tarnwick and its WebKit processes over one minute with
#      the settings window open and untouched (goal: under 1 % of a core);
#   4. the same with every window hidden (the settings window opened, then
#      closed; goal: under 0.3 %);
#   5. the size of the embedded front-end.
# With each idle figure, the threads that woke during it (process/thread
# name, wake-ups a second, CPU time); GUI_BENCH_THREADS=0 leaves them out.
# Usage: bench/gui_bench.sh [build dir]   (default: build)
# Runs in a private session: Xvfb, openbox, a session bus, a temporary HOME;
# with GUI_BENCH_COMPOSITOR=1 also the xcompmgr compositing manager.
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
export HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run"
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
start_x_session "${GUI_BENCH_COMPOSITOR:-0}"

# A user past onboarding and signed in, whose database exists, so that the
# tray offers the dashboard.
mkdir -p "$HOME/.tarnwick" "$HOME/.local/share/com.velto.tarnwick"
printf '%s' '{"access_token":"a","refresh_token":"r","expires_at":4102444800,"user_id":"u","email":null,"auth_kind":"better_auth"}' \
  > "$HOME/.tarnwick/session.json"
chmod 600 "$HOME/.tarnwick/session.json"
mkdir -p "$HOME/.local/share/tarnwick" && : > "$HOME/.local/share/tarnwick/tarnwick.db"
write_bench_settings "$HOME/.local/share/tarnwick/tarnwick.db"
write_onboarded

ms() { date +%s%3N; }

. "$root/bench/proc_family.sh"
# The X window of a title: "IsViewable" while shown.
map_state() { xwininfo -name "$1" 2>/dev/null | awk '/Map State/{print $3}'; }

# The driver answers one request per line; started before the program, so
# that Python's own start is not counted.
coproc DRIVER { exec $driver serve 2>/dev/null; }
pids+=($DRIVER_PID)
drive() { printf '%s\n' "$1" >&"${DRIVER[1]}"; local answer; read -r -t 30 answer <&"${DRIVER[0]}" || return 1; [[ "$answer" == *'"rc": 0'* ]]; }
drive '["tray-labels"]' || true   # loads the driver's bindings

# 1. Cold start to the settings window's first paint: "Dashboard" is picked
#    the moment the tray item is on the bus. GUI_BENCH_RUNS starts (default
#    3), each after a clean exit of the one before. With each, the CPU time
#    tarnwick and its web processes had used by the paint: on this shared
#    machine it varies less with the load than the time does. Then one start
#    where "Dashboard" is picked 3 s after the tray item appeared, as a user
#    would, when the dashboard's page has loaded; that one stays for the
#    figures below.
logms() { date -d "$(grep -m1 "$1" "$work/out.log" | cut -d' ' -f1)" +%s%3N; }
own_figures=()
cold_start() {
  t0=$(ms)
  "$program" >"$work/out.log" 2>&1 & app=$!; pids+=($app)
  # Gives up after a minute (with the program's output).
  patience() { [ $(( $(ms) - t0 )) -lt 60000 ] || { echo "gave up: $1"; cat "$work/out.log"; exit 1; }; }
  if [ "${2:-0}" != 0 ]; then
    until drive '["tray-labels"]'; do patience "no tray item"; sleep 0.005; done
    sleep "$2"
  fi
  until drive '["tray-click", "Dashboard"]'; do patience "no tray item"; sleep 0.005; done
  local t_click=$(ms)
  until grep -q "window settings: first paint" "$work/out.log"; do patience "no first paint"; sleep 0.005; done
  local t_paint=$(ms) busy=$(( $(cpu_ticks $app) * 1000 / hz ))
  local click_to_paint=$(( $(logms 'window settings: first paint') - $(logms 'tray: settings picked') ))
  if [ "${2:-0}" != 0 ]; then
    echo "  picked $2 s after the tray item appeared: click to paint $click_to_paint ms"
    return
  fi
  # The program's own figure, and its log times: no driver in between.
  local own=$(grep -m1 "window settings: first paint" "$work/out.log" | sed -n 's/.*, \([0-9]*\) ms after the program started.*/\1/p')
  own_figures+=("${own:-0}")
  echo "  start $1: first paint ${own:-?} ms after the process started ($((t_paint - t0)) ms as the bench saw it," \
       "$busy ms of CPU); tray icon $(( $(logms 'tray: icon created') - t0 )) ms, click seen $((t_click - t0)) ms," \
       "click to paint $click_to_paint ms"
}
runs=${GUI_BENCH_RUNS:-3}
echo "cold start to the settings window's first paint ($runs starts):"
for i in $(seq "$runs"); do
  cold_start "$i"
  kill -INT $app; wait $app 2>/dev/null || true
done
echo "settings first paint:         median $(printf '%s\n' "${own_figures[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}') ms after the process started"
cold_start late 3

# 2. Memory with the settings window open (after it settled).
sleep 5
echo "RSS tarnwick + web processes: $(( $(rss_kb $app) / 1024 )) MB summed, $(/usr/bin/python3 "$root/bench/resident_union.py" $(family $app)) MB as one group," \
     "$(( $(pss_kb $app) / 1024 )) MB proportional ($(family $app | wc -l) processes)"
family_table $app

# 3 and 4. Idle CPU over one minute (GUI_BENCH_IDLE_SECONDS) of tarnwick and
# its web processes together, and of the web processes alone.
web_ticks() { local t=0; for p in $(family "$1"); do [ "$p" = "$1" ] || t=$((t + $(awk '{print $14+$15}' /proc/$p/stat 2>/dev/null || echo 0))); done; echo $t; }
idle_figure() {
  sleep 5
  local c0 w0 c1 w1 s0 s1
  c0=$(cpu_ticks $app); w0=$(web_ticks $app); switches $app > "$work/sw0"; s0=$(ms)
  sleep "${GUI_BENCH_IDLE_SECONDS:-60}"
  c1=$(cpu_ticks $app); w1=$(web_ticks $app); switches $app > "$work/sw1"; s1=$(ms)
  awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) -v hz="$hz" -v ms=$((s1 - s0)) -v k="$(wakeups "$work/sw0" "$work/sw1")" -v what="$1" \
    'BEGIN { printf "idle CPU, %s, over %.0f s: %.3f %% of one core (web processes %.3f %%), %.1f thread wake-ups a second\n", what, ms/1000, 100 * (c/hz) / (ms/1000), 100 * (w/hz) / (ms/1000), k / (ms/1000) }'
  [ "${GUI_BENCH_THREADS:-1}" = 0 ] || thread_table "$work/sw0" "$work/sw1" "$(( (s1 - s0) / 1000 ))"
}
idle_figure "settings window open"
drive '["a11y-click", "Close settings", "push button"]' || echo "(the close button was not found)"
for _ in $(seq 100); do [ "$(map_state 'Tarnwick Dashboard')" != IsViewable ] && break; sleep 0.05; done
if [ "$(map_state 'Tarnwick Dashboard')" = IsViewable ]; then
  echo "the settings window did not hide; idle figure not taken"
else
  idle_figure "windows hidden"
fi
kill -INT $app; wait $app 2>/dev/null || true

# 5. The embedded front-end: everything, and the scripts the dashboard loads first.
gen="$build/gui/assets/tw_frontend/tw_frontend.cpp"
if [ -f "$gen" ]; then
  awk -F'[{},"]+' '/^    \{"\//{ total += $4; if ($2 ~ /\.js$/) js += $4 }
    END { printf "embedded front-end:           %.1f KB compressed (all files), scripts %.1f KB compressed\n", total/1024, js/1024 }' "$gen"
fi
