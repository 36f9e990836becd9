#!/usr/bin/env bash
# The first open of the chat panel after a start, in two builds of the
# desktop program in alternated rounds of one run, run by hand (never part
# of ctest). Each round starts the program for a user past onboarding and
# signed in, waits until the start has settled (the first peek gone), picks
# the tray's "Open Aquarium" (the chat panel's open) and takes the time from
# that pick to the chat page's first frame as the program logs it; a page
# that drew before the pick (while the panel peeked at start) is counted as
# drawn at once. Also the group's memory just before the pick.
# CHAT_OPEN_BY=approach opens it as the pointer does instead: to 10 px
# below the top edge, then onto it (the panel opens after its dwell there);
# the time is then counted from the first move. The pointer is moved away
# from the edge before each start (needs the tree's build/testing/tarnwick_xdo).
# Usage: bench/chat_first_open.sh <build dir A> <build dir B> [rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
. "$root/bench/proc_family.sh"
dirs=("$1" "$2")
rounds=${3:-3}
desktop_program "${dirs[0]}"
desktop_program "${dirs[1]}"
start_desktop_bench
write_dashboard_user
export TARNWICK_DRIVER_SEARCH_MS=${TARNWICK_DRIVER_SEARCH_MS:-50}
start_driver

ms() { date +%s%3N; }
xdo="$root/build/testing/tarnwick_xdo"
[ -x "$xdo" ] || { echo "no $xdo; build first"; exit 1; }
declare -A opens mems
for r in $(seq "$rounds"); do
  for side in 0 1; do
    desktop_program "${dirs[$side]}"
    : >"$work/out.log"
    "$xdo" move 640 600
    t0=$(ms)
    "$program" >>"$work/out.log" 2>&1 & app=$!; pids+=($app)
    patience() { [ $(( $(ms) - t0 )) -lt 60000 ] || { echo "gave up: $1"; cat "$work/out.log"; exit 1; }; }
    until grep -q "window companion: first paint" "$work/out.log"; do patience "no quib"; sleep 0.01; done
    # The first peek lasts 1.6 s from 0.4 s after start; the pages settle.
    sleep 4
    mem=$(/usr/bin/python3 "$root/bench/resident_union.py" $(family $app))
    before=$(grep -c "window companion-chat: first paint" "$work/out.log" || true)
    clicked=$(( $(ms) - t0 ))
    if [ "${CHAT_OPEN_BY:-tray}" = approach ]; then
      "$xdo" move 640 10; sleep 0.1; "$xdo" move 640 0
    else
      until drive '["tray-click", "Open Aquarium"]'; do patience "no tray item"; sleep 0.01; done
    fi
    if [ "$before" -gt 0 ]; then
      open=0
    else
      until grep -q "window companion-chat: first paint" "$work/out.log"; do patience "no chat paint"; sleep 0.005; done
      painted=$(grep -m1 "window companion-chat: first paint" "$work/out.log" | sed -n 's/.*, \([0-9]*\) ms after the program started.*/\1/p')
      open=$(( painted - clicked ))
    fi
    opens[$side]+="$open "
    mems[$side]+="$mem "
    echo "round $r build $side (${dirs[$side]}): the chat's first frame $open ms after the pick$([ "$before" -gt 0 ] && echo ' (drawn at start)'); memory $mem MB as one group before it; load $(cut -d' ' -f1 /proc/loadavg)"
    kill -INT $app; wait $app 2>/dev/null || true
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
for side in 0 1; do
  echo "build $side (${dirs[$side]}): first frame of the chat $(echo "${opens[$side]}" | median) ms after the pick, memory before it $(echo "${mems[$side]}" | median) MB (medians of $rounds)"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
