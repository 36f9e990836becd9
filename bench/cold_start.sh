#!/usr/bin/env bash
# Cold start of the desktop program against its floor, run by hand (never
# part of ctest), in alternated rounds of one run: each round starts the
# program, then the bare GTK 3 + WebKitGTK window (bench/bare_webkit_window.c,
# the program's WebKit settings, a static page of the dashboard's weight).
#   - the program: a user past onboarding and signed in; the tray's
#     "Dashboard" is picked the moment the tray item is on the bus, and the
#     figure is the settings window's first paint as the program logs it,
#     counted from the kernel's start of the process;
#   - the bare window: its first frame after its page loaded, counted the
#     same way;
#   - for both, the CPU time the process and its web processes used by the
#     paint, and 5 s later the memory of the group: each resident page once
#     (needs root), summed RSS and PSS.
# Goals: first paint under 500 ms and at most 1.1 times the bare window's;
# the group's memory under 250 MB.
# Usage: bench/cold_start.sh [build dir]   (default: build)
# COLD_START_ROUNDS sets the rounds (default 3). Runs in a private session:
# Xvfb, openbox, a session bus, temporary HOMEs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
program="$build/gui/tarnwick"
driver="/usr/bin/python3 $root/tests/gui_e2e_driver.py"
[ -x "$program" ] || { echo "no $program; build first"; exit 1; }

. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
. "$root/bench/proc_family.sh"
start_bench_run
use_private_home
start_x_session

mkdir -p "$HOME/.local/share/tarnwick"
write_signed_in
write_onboarded
/usr/bin/python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA journal_mode=WAL")' \
  "$HOME/.local/share/tarnwick/tarnwick.db"
write_bench_settings "$HOME/.local/share/tarnwick/tarnwick.db"

ms() { date +%s%3N; }
coproc DRIVER { exec $driver serve 2>/dev/null; }
pids+=($DRIVER_PID)
drive() { printf '%s\n' "$1" >&"${DRIVER[1]}"; local answer; read -r -t 30 answer <&"${DRIVER[0]}" || return 1; [[ "$answer" == *'"rc": 0'* ]]; }
drive '["tray-labels"]' || true   # loads the driver's bindings

cc -O2 -o "$work/bare" "$root/bench/bare_webkit_window.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>bare</title><style>'
  echo 'body{margin:0;font:14px/1.5 sans-serif;display:flex;background:#f6f5f2;color:#222}'
  echo 'nav{width:220px;padding:16px;background:#fff;border-right:1px solid #ddd}nav button{display:block;width:100%;margin:4px 0;padding:8px;border:0;border-radius:8px;background:#eee;text-align:left}'
  echo 'main{flex:1;padding:24px;display:grid;grid-template-columns:repeat(3,1fr);gap:16px}'
  echo '.card{background:#fff;border-radius:12px;padding:16px;box-shadow:0 1px 3px rgba(0,0,0,.12);background-image:linear-gradient(#fff,#fafafa)}'
  echo '</style></head><body><nav>'
  for i in $(seq 12); do echo "<button>Page $i</button>"; done
  echo '</nav><main><h1 style="grid-column:1/-1">Good afternoon</h1>'
  for i in $(seq 40); do echo "<div class=card><h3>Item $i</h3><p>Words of a note that the day left behind, a meeting, a page read, a reply written; enough text to wrap over a few lines as the dashboard's cards do.</p></div>"; done
  echo '</main></body></html>'
} > "$work/page.html"

# The group's memory 5 s after the paint: "union summed pss" in MB.
memory() {
  sleep 5
  echo "$(/usr/bin/python3 "$root/bench/resident_union.py" $(family "$1")) $(( $(rss_kb "$1") / 1024 )) $(( $(pss_kb "$1") / 1024 ))"
}

rounds=${COLD_START_ROUNDS:-3}
own_paint=() own_cpu=() own_mem=() bare_paint=() bare_cpu=() bare_mem=()
for r in $(seq "$rounds"); do
  t0=$(ms)
  "$program" >"$work/out.log" 2>&1 & app=$!; pids+=($app)
  patience() { [ $(( $(ms) - t0 )) -lt 60000 ] || { echo "gave up: $1"; cat "$work/out.log"; exit 1; }; }
  until drive '["tray-click", "Dashboard"]'; do patience "no tray item"; sleep 0.005; done
  until grep -q "window settings: first paint" "$work/out.log"; do patience "no first paint"; sleep 0.005; done
  cpu=$(( $(cpu_ticks $app) * 1000 / hz ))
  paint=$(grep -m1 "window settings: first paint" "$work/out.log" | sed -n 's/.*, \([0-9]*\) ms after the program started.*/\1/p')
  read -r union summed pss <<<"$(memory $app)"
  own_paint+=("$paint") own_cpu+=("$cpu") own_mem+=("$union")
  echo "round $r program: first paint $paint ms, $cpu ms of CPU by then; memory $union MB as one group ($summed summed, $pss PSS, $(family $app | wc -l) processes)"
  [ "${COLD_START_TABLE:-0}" = 0 ] || family_table $app
  kill -INT $app; wait $app 2>/dev/null || true

  t0=$(ms)
  "$work/bare" "$work/page.html" "$work/bare-data" >"$work/bare.log" 2>&1 & app=$!; pids+=($app)
  until grep -q '^drawn' "$work/bare.log"; do [ $(( $(ms) - t0 )) -lt 60000 ] || { echo "bare window: no paint"; cat "$work/bare.log"; exit 1; }; sleep 0.005; done
  cpu=$(( $(cpu_ticks $app) * 1000 / hz ))
  paint=$(awk '/^drawn/{print $2}' "$work/bare.log")
  read -r union summed pss <<<"$(memory $app)"
  bare_paint+=("$paint") bare_cpu+=("$cpu") bare_mem+=("$union")
  echo "round $r bare window: first paint $paint ms, $cpu ms of CPU by then; memory $union MB as one group ($summed summed, $pss PSS)"
  kill -TERM $app; wait $app 2>/dev/null || true
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END{printf "%s-%s", lo, hi}'; }
op=$(median "${own_paint[@]}") bp=$(median "${bare_paint[@]}")
oc=$(median "${own_cpu[@]}") bc=$(median "${bare_cpu[@]}")
om=$(median "${own_mem[@]}") bm=$(median "${bare_mem[@]}")
echo "first paint: program $op ms [$(range "${own_paint[@]}")], bare window $bp ms [$(range "${bare_paint[@]}")]:" \
     "$(awk -v a="$op" -v b="$bp" 'BEGIN{printf "%.2f", a/b}')x (goal 500 ms and 1.1x)"
echo "CPU by the paint: program $oc ms [$(range "${own_cpu[@]}")], bare window $bc ms [$(range "${bare_cpu[@]}")]:" \
     "$(awk -v a="$oc" -v b="$bc" 'BEGIN{printf "%.2f", a/b}')x"
echo "memory as one group: program $om MB [$(range "${own_mem[@]}")], bare window $bm MB [$(range "${bare_mem[@]}")]:" \
     "$(awk -v a="$om" -v b="$bm" 'BEGIN{ if (b+0 > 0) printf "%.2f", a/b; else print "?" }')x (goal 250 MB)"
echo "$rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
