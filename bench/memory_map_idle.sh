#!/usr/bin/env bash
# What the memory map costs while it is open and nobody touches it: the real
# desktop program (its WebKitGTK processes) with the real daemon on the store
# of 100,000 snapshots that memory_pages_bench builds (1,000 wiki pages, the
# map's graph), side by side with the dashboard's home page open untouched in
# the same run. For each: CPU of tarnwick and its web processes (% of one
# core), thread wake-ups a second, and PSS (MB), over IDLE seconds (default
# 30) after the page had SETTLE seconds (default 30) to load; the map's
# layout unfolding (from the click until the program is quiet: the time and
# the CPU spent); and the home page again after the map, to show what the
# map leaves behind.
# The pointer rests away from the map, then on its picture.
# Goal: a settled map draws nothing, pointer over it or not, so costs what
# the home page costs.
# Run by hand, never part of ctest:
#   bash bench/memory_map_idle.sh [build dir]
# PROGRAM=path runs another build of the desktop program (a copy kept beside
# build/gui/tarnwick finds the same daemon), to set two front-ends side by
# side in one session of runs. SHOT=file.png keeps a picture of the screen
# with the settled map, to set two front-ends' pictures side by side.
# Runs in a private session: Xvfb, openbox, a session bus, a temporary HOME.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
program="${PROGRAM:-$build/gui/tarnwick}"
[ -x "$program" ] || { echo "no $program; build first"; exit 1; }
idle=${IDLE:-30}
settle=${SETTLE:-30}

. "$root/bench/bench_home.sh"
memory_pages_store "$build" 2>/dev/null
bash "$root/bench/build.sh" "$build" tarnwick_xdo >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  exec {drv_in}>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/x_session.sh"
. "$root/bench/proc_family.sh"
# The home before the session: the session bus and what it starts write
# into it.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.tarnwick" "$HOME/.local/share/com.velto.tarnwick" && chmod 700 "$XDG_RUNTIME_DIR"
start_x_session
write_bench_settings "$store"
write_own_endpoint
write_onboarded

log="$work/program.log"
"$program" >"$log" 2>&1 & app=$!; pids+=($app)
coproc DRV { /usr/bin/python3 "$root/tests/gui_e2e_driver.py" serve 2>/dev/null; }
pids+=($DRV_PID)
drv_in=${DRV[1]}
drive() {
  printf '%s\n' "$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@")" >&"$drv_in"
  local answer; read -r answer <&"${DRV[0]}"
  [[ "$answer" == '{"rc": 0'* ]]
}
until_true() {
  local secs=$1; shift
  local t0=$SECONDS
  until "$@"; do
    [ $((SECONDS - t0)) -lt "$secs" ] || return 1
    sleep 0.2
  done
}
until_true 120 grep -qs "tarnwick .* started" "$log" || { cat "$log"; exit 1; }
until_true 120 drive tray-click Dashboard || { echo "no Dashboard in the tray"; exit 1; }
until_true 60 drive a11y-click Home "push button" || { echo "the dashboard did not show"; exit 1; }
# The pointer rests in the screen's corner, away from the map, as when the
# user who opened the map went on with something else (the map lights up
# and its facts turn only while someone is at it).
"$build/testing/tarnwick_xdo" move 1 799
ms() { date +%s%3N; }

# CPU, wake-ups and PSS of the family over `secs`, labelled `what`; the
# busiest threads follow unless THREADS=0.
figure() {  # what secs
  local c0 c1 s0 s1
  c0=$(cpu_ticks $app); switches $app > "$work/sw0"; s0=$(ms)
  sleep "$2"
  c1=$(cpu_ticks $app); switches $app > "$work/sw1"; s1=$(ms)
  awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((s1 - s0)) -v k="$(wakeups "$work/sw0" "$work/sw1")" \
      -v pss=$(( $(pss_kb $app) / 1024 )) -v what="$1" \
    'BEGIN { printf "  %-34s %7.3f %% of a core %7.1f wake-ups/s  PSS %4d MB  (%.0f s)\n", what, 100 * (c/hz) / (ms/1000), k / (ms/1000), pss, ms/1000 }'
  [ "${THREADS:-1}" = 0 ] || thread_table "$work/sw0" "$work/sw1" "$(( (s1 - s0) / 1000 ))" | head -n 6
}

echo "dashboard pages open and untouched, store of 100,000 snapshots (1,000 wiki pages)"
sleep "$settle"
figure "home page" "$idle"
until_true 30 drive a11y-click "Memory map" "push button" || { echo "no Memory map button"; exit 1; }
# The map's layout unfolding: CPU in 2 s steps from the click until two
# steps in a row cost under 2 % of a core (at most 3 minutes).
t_click=$(ms); c_click=$(cpu_ticks $app); quiet=0; c_prev=$c_click; t_prev=$t_click; t_still=""
while [ $(( $(ms) - t_click )) -lt 180000 ]; do
  sleep 2
  c_now=$(cpu_ticks $app); t_now=$(ms)
  if awk -v c=$((c_now - c_prev)) -v hz="$hz" -v ms=$((t_now - t_prev)) 'BEGIN { exit !(100 * (c/hz) / (ms/1000) < 2) }'; then
    quiet=$((quiet + 1)); [ -n "$t_still" ] || t_still=$t_prev
  else
    quiet=0; t_still=""
  fi
  c_prev=$c_now; t_prev=$t_now
  [ "$quiet" -lt 2 ] || break
done
[ -n "$t_still" ] || t_still=$t_prev
awk -v s=$((t_still - t_click)) -v c=$((c_prev - c_click)) -v hz="$hz" \
  'BEGIN { printf "  %-34s still after %.0f s, %.1f CPU-seconds spent (tarnwick and its web processes)\n", "memory map, layout unfolding", s/1000, c/hz }'
sleep 5
figure "memory map, settled" "$idle"
[ -z "${SHOT:-}" ] || import -window root "$SHOT"
# The pointer moved onto the map's picture and left resting there: once
# what the move set going has faded, nobody is at the map and it draws
# nothing either.
"$build/testing/tarnwick_xdo" move 640 420
sleep 12
figure "memory map, pointer resting on it" "$idle"
"$build/testing/tarnwick_xdo" move 1 799
until_true 30 drive a11y-click Home "push button" || true
sleep "$settle"
figure "home page after the map" "$idle"
echo "load $(cut -d' ' -f1 /proc/loadavg)"
kill -INT "$app"; wait "$app" 2>/dev/null || true
[ -z "${KEEP_LOG:-}" ] || cp "$log" "$KEEP_LOG"
