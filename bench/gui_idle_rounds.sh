#!/usr/bin/env bash
# Idle cost of the desktop program with the dashboard open and untouched,
# and with every window hidden, against the bare GTK 3 + WebKitGTK window
# (bench/bare_webkit_window.c, the program's WebKit settings, a static page
# of the dashboard's weight), in alternated rounds of one run; run by hand,
# never part of ctest. Given two or more build folders, each round runs the
# program of each of them in turn as well (before and after a change).
#
# Each start settles before it is counted (GUI_IDLE_SETTLE seconds, default
# 45): the dashboard loads its other pages' code a second after its first
# paint and its web process's collector runs for tens of seconds after that,
# which is the cost of opening the window, not of keeping it open. Then, over
# GUI_IDLE_SECONDS (default 60): the CPU of the process and its web
# processes, and their threads' wake-ups (voluntary and involuntary context
# switches, bench/proc_family.sh), with the threads that woke. The same
# again with the window hidden (the dashboard's close button; the bare
# window on SIGHUP, checked unmapped) after 10 s, unless GUI_IDLE_HIDDEN=0.
#
# Goals: open at most 1.5 times the bare window's wake-ups and CPU; hidden
# at most 0.1 % of a core and 2 wake-ups a second.
# Usage: bench/gui_idle_rounds.sh [build dir ...]   (default: build)
# GUI_IDLE_ROUNDS sets the rounds (default 3); GUI_BENCH_THREADS=0 leaves
# out the tables of threads. Runs in a private session: Xvfb, openbox, a
# session bus, a temporary HOME.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
. "$root/bench/proc_family.sh"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$root/build")
programs=()
for b in "${builds[@]}"; do desktop_program "$b"; programs+=("$program"); done
start_desktop_bench
write_dashboard_user
start_driver
bare_window_setup

ms() { date +%s%3N; }
map_state() { xwininfo -name "$1" 2>/dev/null | awk '/Map State/{print $3}'; }
span=${GUI_IDLE_SECONDS:-60}
settle=${GUI_IDLE_SETTLE:-45}

# idle_figure PID: CPU % of a core and wake-ups a second of the process and
# its web processes over the span, as "cpu wakeups"; the threads that woke
# go to $work/threads.
idle_figure() {
  local c0 c1 s0 s1 k
  c0=$(cpu_ticks "$1"); switches "$1" > "$work/sw0"; s0=$(ms)
  sleep "$span"
  c1=$(cpu_ticks "$1"); switches "$1" > "$work/sw1"; s1=$(ms)
  k=$(wakeups "$work/sw0" "$work/sw1")
  thread_table "$work/sw0" "$work/sw1" "$(( (s1 - s0) / 1000 ))" > "$work/threads"
  awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((s1 - s0)) -v k="$k" \
    'BEGIN { printf "%.3f %.2f\n", 100 * (c/hz) / (ms/1000), k / (ms/1000) }'
}
threads() { [ "${GUI_BENCH_THREADS:-1}" = 0 ] || cat "$work/threads"; }

# program_round N: one start of the program of build N, its figures open and
# hidden on one line each.
program_round() {
  local t0 app open hidden="-"
  t0=$(ms)
  : >"$work/out.log"
  "${programs[$1]}" >>"$work/out.log" 2>&1 & app=$!; pids+=($app)
  patience() { [ $(( $(ms) - t0 )) -lt 60000 ] || { echo "gave up: $1"; cat "$work/out.log"; exit 1; }; }
  until grep -q "tray: icon created" "$work/out.log"; do patience "no tray icon"; sleep 0.05; done
  until drive '["tray-click", "Dashboard"]'; do patience "no tray item"; sleep 0.05; done
  until grep -q "window settings: first paint" "$work/out.log"; do patience "no first paint"; sleep 0.05; done
  sleep "$settle"
  open=$(idle_figure $app)
  echo "  program ${builds[$1]##*/}: open $open (CPU %, wake-ups/s)"; threads
  if [ "${GUI_IDLE_HIDDEN:-1}" != 0 ]; then
    drive '["a11y-click", "Close settings", "push button"]' || true
    for _ in $(seq 100); do [ "$(map_state 'Tarnwick Dashboard')" != IsViewable ] && break; sleep 0.05; done
    if [ "$(map_state 'Tarnwick Dashboard')" = IsViewable ]; then
      echo "  (the dashboard did not hide)"
    else
      sleep 10
      hidden=$(idle_figure $app)
      echo "  program ${builds[$1]##*/}: hidden $hidden"; threads
    fi
  fi
  kill -INT $app; wait $app 2>/dev/null || true
  results+=("$r ${builds[$1]##*/} $open $hidden")
}

bare_round() {
  local open hidden="-"
  start_bare_window
  sleep "$settle"
  open=$(idle_figure $app)
  echo "  bare window: open $open"; threads
  if [ "${GUI_IDLE_HIDDEN:-1}" != 0 ]; then
    hide_bare_window
    sleep 10
    hidden=$(idle_figure $app)
    echo "  bare window: hidden $hidden"; threads
  fi
  kill -TERM $app; wait $app 2>/dev/null || true
  results+=("$r bare $open $hidden")
}

results=()
rounds=${GUI_IDLE_ROUNDS:-3}
for r in $(seq "$rounds"); do
  echo "round $r (load $(cut -d' ' -f1-3 /proc/loadavg)):"
  # The order turns with the round, so that no start always follows the same one.
  order=()
  for i in "${!programs[@]}"; do order+=("p$i"); done
  order+=(bare)
  shift_by=$(( (r - 1) % ${#order[@]} ))
  order=("${order[@]:$shift_by}" "${order[@]:0:$shift_by}")
  for o in "${order[@]}"; do
    if [ "$o" = bare ]; then bare_round; else program_round "${o#p}"; fi
  done
done
echo "per round: round, what, open CPU %, open wake-ups/s, hidden CPU %, hidden wake-ups/s"
printf '  %s\n' "${results[@]}"
printf '%s\n' "${results[@]}" | awk '
  { n[$2]++; oc[$2, n[$2]] = $3; ow[$2, n[$2]] = $4; hc[$2, n[$2]] = $5; hw[$2, n[$2]] = $6; names[$2] = 1 }
  function med(a, who, k,   i, j, t, v) {
    for (i = 1; i <= k; i++) v[i] = a[who, i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((k + 1) / 2)]
  }
  END {
    for (w in names) {
      printf "median %-12s open %s %% %s wake-ups/s", w, med(oc, w, n[w]), med(ow, w, n[w])
      if (hc[w, 1] != "-") printf "; hidden %s %% %s wake-ups/s", med(hc, w, n[w]), med(hw, w, n[w])
      if ("bare" in names && w != "bare" && med(ow, "bare", n["bare"]) > 0)
        printf "; open over the bare window %.2fx wake-ups, %.2fx CPU", med(ow, w, n[w]) / med(ow, "bare", n["bare"]), (med(oc, "bare", n["bare"]) > 0 ? med(oc, w, n[w]) / med(oc, "bare", n["bare"]) : 0)
      printf "\n"
    }
  }'
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
