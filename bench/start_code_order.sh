#!/usr/bin/env bash
# Writes gui/tarnwick.symbol-order, the functions of the desktop program that
# run from its start until 5 s after its dashboard's first paint, started as
# bench/cold_start.sh starts it (a user past onboarding and signed in,
# "Dashboard" picked from the tray as soon as the tray item is there). The
# program's link lays those functions first and side by side in its code
# (gui/CMakeLists.txt), so that the pages its start touches hold little else:
# the kernel maps a program's code in 64 KB around each page touched.
#
# Run by hand when what the program does at start has changed much, then
# rebuild and check the memory with bench/cold_start_ab.sh. A list gone stale
# costs memory only, never the build: a name the code no longer has is passed
# over, and a function the list lacks lies where the link puts it anyway.
#
# Usage: bench/start_code_order.sh [build dir] [runs]   (default: build, 2)
# Each run starts the program under callgrind (valgrind, from scripts/setup),
# some thirty times slower than it runs alone; the runs' lists are merged, so
# that a function that one run reached only later for its timing is kept from
# another. START_CODE_SETTLE sets the seconds from the paint to the count
# (default 30). The program runs from a copy without its debug information (its
# symbols kept), beside a link to the build's daemon folder: valgrind 3.19
# does not read the DWARF 5 forms the build's compiler writes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
desktop_program "${1:-}"
runs=${2:-2}
command -v valgrind >/dev/null || { echo "valgrind is missing: run scripts/setup"; exit 1; }
start_desktop_bench
write_dashboard_user
export TARNWICK_DRIVER_SEARCH_MS=50
start_driver

copy="$work/build"
mkdir -p "$copy/gui"
ln -s "$build/daemon" "$copy/daemon"
objcopy --strip-debug "$program" "$copy/gui/tarnwick"

patience() { [ $(( $(date +%s) - t0 )) -lt 300 ] || { echo "gave up: $1"; tail -20 "$work/out.log"; exit 1; }; }
for r in $(seq "$runs"); do
  t0=$(date +%s)
  : >"$work/out.log"
  valgrind --tool=callgrind --demangle=no --dump-instr=no \
    --callgrind-out-file="$work/callgrind.$r" "$copy/gui/tarnwick" >>"$work/out.log" 2>&1 & app=$!; pids+=($app)
  until grep -q "tray: icon created" "$work/out.log"; do patience "no tray icon"; sleep 0.05; done
  until drive '["tray-click", "Dashboard"]'; do patience "no tray item"; sleep 0.05; done
  until grep -q "window settings: first paint" "$work/out.log"; do patience "no first paint"; sleep 0.05; done
  # 5 s after the paint as the program runs alone; under callgrind the
  # threads that work at start lag behind their timers, so it waits longer
  # (a function run somewhat later is laid with the start's, no harm done).
  sleep "${START_CODE_SETTLE:-30}"
  # The counts so far, written as callgrind.$r.1; what the exit runs is not
  # part of the start.
  callgrind_control --dump "$app" >/dev/null 2>&1
  until [ -s "$work/callgrind.$r.1" ]; do patience "no dump"; sleep 0.2; done
  kill -INT "$app"; wait "$app" 2>/dev/null || true
  echo "run $r: $(/usr/bin/python3 "$root/bench/callgrind_functions.py" "$copy/gui/tarnwick" "$work/callgrind.$r.1" | wc -l) functions"
done

out="$root/gui/tarnwick.symbol-order"
/usr/bin/python3 "$root/bench/callgrind_functions.py" "$copy/gui/tarnwick" "$work"/callgrind.*.1 >"$out.new"
mv "$out.new" "$out"
echo "$(wc -l <"$out") functions in $out"
