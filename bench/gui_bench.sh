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
#   5. the size of the embedded front-end;
#   6. the floor, in the same run: a bare GTK 3 + WebKitGTK window
#      (bench/bare_webkit_window.c, built here with the program's WebKit
#      settings) on a static page of the dashboard's weight: its first
#      paint after its process started, idle CPU and wake-ups open and
#      untouched, and hidden; then the program's figures over the floor's.
#      Goals: hidden at most 0.1 % of a core and 2 wake-ups a second; open
#      at most 1.5 times the bare window; first paint at most 1.1 times it.
# With each idle figure, the threads that woke during it (process/thread
# name, wake-ups a second, CPU time); GUI_BENCH_THREADS=0 leaves them out.
# Usage: bench/gui_bench.sh [build dir]   (default: build)
# Runs in a private session: Xvfb, openbox, a session bus, a temporary HOME;
# with GUI_BENCH_COMPOSITOR=1 also the xcompmgr compositing manager.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
desktop_program "${1:-}"
start_desktop_bench "${GUI_BENCH_COMPOSITOR:-0}"
write_dashboard_user

ms() { date +%s%3N; }

. "$root/bench/proc_family.sh"
# The X window of a title: "IsViewable" while shown.
map_state() { xwininfo -name "$1" 2>/dev/null | awk '/Map State/{print $3}'; }

start_driver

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
  : >"$work/out.log"  # emptied before the start: the start before's lines are not this one's
  "$program" >>"$work/out.log" 2>&1 & app=$!; pids+=($app)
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
  local k; k=$(wakeups "$work/sw0" "$work/sw1")
  last_cpu=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((s1 - s0)) 'BEGIN { printf "%.4f", 100 * (c/hz) / (ms/1000) }')
  last_wake=$(awk -v k="$k" -v ms=$((s1 - s0)) 'BEGIN { printf "%.2f", k / (ms/1000) }')
  awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) -v hz="$hz" -v ms=$((s1 - s0)) -v k="$k" -v what="$1" \
    'BEGIN { printf "idle CPU, %s, over %.0f s: %.3f %% of one core (web processes %.3f %%), %.1f thread wake-ups a second\n", what, ms/1000, 100 * (c/hz) / (ms/1000), 100 * (w/hz) / (ms/1000), k / (ms/1000) }'
  [ "${GUI_BENCH_THREADS:-1}" = 0 ] || thread_table "$work/sw0" "$work/sw1" "$(( (s1 - s0) / 1000 ))"
}
idle_figure "settings window open"
own_open=$last_cpu own_open_wake=$last_wake
drive '["a11y-click", "Close settings", "push button"]' || echo "(the close button was not found)"
for _ in $(seq 100); do [ "$(map_state 'Tarnwick Dashboard')" != IsViewable ] && break; sleep 0.05; done
if [ "$(map_state 'Tarnwick Dashboard')" = IsViewable ]; then
  echo "the settings window did not hide; idle figure not taken"
else
  idle_figure "windows hidden"
  own_hidden=$last_cpu own_hidden_wake=$last_wake
fi
kill -INT $app; wait $app 2>/dev/null || true

# 5. The embedded front-end: everything, and the scripts the dashboard loads first.
gen="$build/gui/assets/tw_frontend/tw_frontend.cpp"
if [ -f "$gen" ]; then
  awk -F'[{},"]+' '/^    \{"\//{ total += $4; if ($2 ~ /\.js$/) js += $4 }
    END { printf "embedded front-end:           %.1f KB compressed (all files), scripts %.1f KB compressed\n", total/1024, js/1024 }' "$gen"
fi

# 6. The floor: the bare window, built here, on a static page of about the
#    dashboard's weight.
bare_window_setup
bare_figures=()
for i in $(seq "$runs"); do
  start_bare_window
  bare_figures+=("$bare_drawn")
  echo "  bare window start $i: first paint $bare_drawn ms after the process started ($(( $(cpu_ticks $app) * 1000 / hz )) ms of CPU)"
  [ "$i" = "$runs" ] || { kill -TERM $app; wait $app 2>/dev/null || true; }
done
bare_paint=$(printf '%s\n' "${bare_figures[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')
echo "bare window first paint:      median $bare_paint ms after the process started"
sleep 5
echo "RSS bare window + web processes: $(( $(rss_kb $app) / 1024 )) MB summed, $(( $(pss_kb $app) / 1024 )) MB proportional"
idle_figure "bare window open"
bare_open=$last_cpu bare_open_wake=$last_wake
hide_bare_window
idle_figure "bare window hidden"
bare_hidden=$last_cpu bare_hidden_wake=$last_wake
kill -TERM $app; wait $app 2>/dev/null || true
own_paint=$(printf '%s\n' "${own_figures[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')
awk -v op="$own_paint" -v bp="$bare_paint" -v oo="$own_open" -v bo="$bare_open" -v oow="$own_open_wake" -v bow="$bare_open_wake" \
    -v oh="${own_hidden:-0}" -v bh="$bare_hidden" -v ohw="${own_hidden_wake:-0}" -v bhw="$bare_hidden_wake" 'BEGIN {
  printf "program over the bare window: first paint %d / %d ms (%.2fx, goal 1.1x); open %.3f / %.3f %% (%.2fx, goal 1.5x), %.1f / %.1f wake-ups/s (%.1fx);", op, bp, op / bp, oo, bo, oo / bo, oow, bow, oow / bow
  printf " hidden %.3f / %.3f %% (goal 0.1 %%), %.1f / %.1f wake-ups/s (goal 2)\n", oh, bh, ohw, bhw }'
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
