#!/usr/bin/env bash
# Cold start of the desktop program against its floor, run by hand (never
# part of ctest), in alternated rounds of one run: each round starts the
# program, then the bare GTK 3 + WebKitGTK window (bench/bare_webkit_window.c,
# the program's WebKit settings, a static page of the dashboard's weight).
#   - the program: a user past onboarding and signed in; the tray's
#     "Dashboard" is picked the moment the tray item is on the bus, and the
#     figure is the settings window's first paint as the program logs it,
#     counted from the kernel's start of the process;
#   - the bare window: its first paint, the first frame it drew with its
#     page's content in it (the program's figure asks more: its page's first
#     frame holding content, once the frame after that has begun), counted
#     the same way; beside it the first frame the window drew after its page
#     loaded, mostly its blank view still;
#   - the quib's first paint as the program logs it, for what the order of
#     the pages costs the window shown at start;
#   - for both, the CPU time the process and its web processes used by the
#     paint, and 5 s later the memory of the group: each resident page once
#     (needs root), the same without the images shared with the X server,
#     summed RSS and PSS.
# Goals: first paint under 500 ms and at most 1.2 times the bare window's;
# the group's memory under 250 MB.
# Usage: bench/cold_start.sh [build dir]   (default: build)
# COLD_START_ROUNDS sets the rounds (default 3); KEEP_LOG=file keeps the
# program's log of the last round (TARNWICK_LOG sets what it logs); COLD_START_MAPS=dir
# writes there, per round, each group's pages by what maps them. Runs in a private session:
# Xvfb, openbox, a session bus, temporary HOMEs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
. "$root/bench/proc_family.sh"
desktop_program "${1:-}"
start_desktop_bench
write_dashboard_user

ms() { date +%s%3N; }
# The driver's search of the bus for the tray item waits this long for each
# client's answer: a search made before the item is there ends only when
# every client answered, and one that never answers (some keep a connection
# they do not serve) held each such search for the default half second, so
# "Dashboard" was picked a search later than the user could have.
export TARNWICK_DRIVER_SEARCH_MS=${TARNWICK_DRIVER_SEARCH_MS:-50}
start_driver
bare_window_setup

# The group's memory 5 s after the paint: "union unshared summed pss" in
# MB, and the CPU it used by then in ms (what the pages still do after their
# first frame: loading code the first view does not show, for one).
# "unshared" is the union without the segments shared with the X server
# (/SYSV...: the images the program hands the server its windows' pixels
# in). Their resident part swung between 3.4 and 9.5 MB from one round of
# the same build to the next, which hid any change to the pages under 3 MB;
# without them, eleven rounds of one build spanned 1.7 MB. The group's pages by
# what maps them are left in $work/maps.txt (COLD_START_MAPS keeps them).
memory() {
  sleep 5
  /usr/bin/python3 "$root/bench/resident_union.py" --by-mapping $(family "$1") >"$work/maps.txt"
  local unshared
  unshared=$(awk 'NR == 1 { total = $1 } NR > 1 && $3 ~ /^\/SYSV/ { shm += $1 }
    END { if (total ~ /^[0-9]+$/) printf "%.0f", total - shm; else print "?" }' "$work/maps.txt")
  echo "$(head -n1 "$work/maps.txt") $unshared $(( $(rss_kb "$1") / 1024 )) $(( $(pss_kb "$1") / 1024 )) $(( $(cpu_ticks "$1") * 1000 / hz ))"
}

rounds=${COLD_START_ROUNDS:-3}
own_paint=() own_cpu=() own_mem=() own_unshared=() own_after=() bare_paint=() bare_frames=() bare_cpu=() bare_mem=() bare_unshared=() bare_after=()
for r in $(seq "$rounds"); do
  t0=$(ms)
  # Emptied here: the background start opens it a moment later, and the
  # lines of the round before must not be read as this one's.
  : >"$work/out.log"
  "$program" >>"$work/out.log" 2>&1 & app=$!; pids+=($app)
  patience() { [ $(( $(ms) - t0 )) -lt 60000 ] || { echo "gave up: $1"; cat "$work/out.log"; exit 1; }; }
  # The search starts once the program has made its icon and goes on until
  # the item answers, so that "Dashboard" is picked as soon as it is there.
  until grep -q "tray: icon created" "$work/out.log"; do patience "no tray icon"; sleep 0.005; done
  until drive '["tray-click", "Dashboard"]'; do patience "no tray item"; sleep 0.005; done
  picked=$(( $(ms) - t0 ))
  until grep -q "window settings: first paint" "$work/out.log"; do patience "no first paint"; sleep 0.005; done
  cpu=$(( $(cpu_ticks $app) * 1000 / hz ))
  paint=$(grep -m1 "window settings: first paint" "$work/out.log" | sed -n 's/.*, \([0-9]*\) ms after the program started.*/\1/p')
  read -r union unshared summed pss after <<<"$(memory $app)"
  quib=$( (grep -m1 "window companion: first paint" "$work/out.log" || true) | sed -n 's/.*, \([0-9]*\) ms after the program started.*/\1/p')
  own_paint+=("$paint") own_cpu+=("$cpu") own_mem+=("$union") own_unshared+=("$unshared") own_after+=("$after")
  echo "round $r program: first paint $paint ms, $cpu ms of CPU by then, $after ms 5 s later; memory $union MB as one group ($unshared without the images shared with X, $summed summed, $pss PSS, $(family $app | wc -l) processes); "Dashboard" picked at $picked ms, the quib's first paint ${quib:-?} ms; load $(cut -d' ' -f1 /proc/loadavg)"
  [ "${COLD_START_TABLE:-0}" = 0 ] || family_table $app
  [ -z "${COLD_START_MAPS:-}" ] || cp "$work/maps.txt" "$COLD_START_MAPS/program-$r.txt"
  kill -INT $app; wait $app 2>/dev/null || true
  [ -z "${KEEP_LOG:-}" ] || cp "$work/out.log" "$KEEP_LOG"

  start_bare_window
  cpu=$(( $(cpu_ticks $app) * 1000 / hz ))
  paint=$bare_drawn
  read -r union unshared summed pss after <<<"$(memory $app)"
  [ -z "${COLD_START_MAPS:-}" ] || cp "$work/maps.txt" "$COLD_START_MAPS/bare-$r.txt"
  bare_paint+=("$paint") bare_frames+=("$bare_frame") bare_cpu+=("$cpu") bare_mem+=("$union") bare_unshared+=("$unshared") bare_after+=("$after")
  echo "round $r bare window: first paint $paint ms (its first frame after the load $bare_frame ms), $cpu ms of CPU by then, $after ms 5 s later; memory $union MB as one group ($unshared without the images shared with X, $summed summed, $pss PSS); load $(cut -d' ' -f1 /proc/loadavg)"
  kill -TERM $app; wait $app 2>/dev/null || true
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END{printf "%s-%s", lo, hi}'; }
op=$(median "${own_paint[@]}") bp=$(median "${bare_paint[@]}")
oc=$(median "${own_cpu[@]}") bc=$(median "${bare_cpu[@]}")
oa=$(median "${own_after[@]}") ba=$(median "${bare_after[@]}")
om=$(median "${own_mem[@]}") bm=$(median "${bare_mem[@]}")
ou=$(median "${own_unshared[@]}") bu=$(median "${bare_unshared[@]}")
echo "first paint: program $op ms [$(range "${own_paint[@]}")], bare window $bp ms [$(range "${bare_paint[@]}")]:" \
     "$(awk -v a="$op" -v b="$bp" 'BEGIN{printf "%.2f", a/b}')x (goal 500 ms and 1.2x)"
bf=$(median "${bare_frames[@]}")
echo "the bare window's first frame after its load (mostly blank still): $bf ms [$(range "${bare_frames[@]}")];" \
     "the program's first paint $(awk -v a="$op" -v b="$bf" 'BEGIN{printf "%.2f", a/b}')x that"
echo "CPU by the paint: program $oc ms [$(range "${own_cpu[@]}")], bare window $bc ms [$(range "${bare_cpu[@]}")]:" \
     "$(awk -v a="$oc" -v b="$bc" 'BEGIN{printf "%.2f", a/b}')x"
echo "CPU 5 s after the paint: program $oa ms [$(range "${own_after[@]}")], bare window $ba ms [$(range "${bare_after[@]}")]:" \
     "$(awk -v a="$oa" -v b="$ba" 'BEGIN{printf "%.2f", a/b}')x"
echo "memory as one group: program $om MB [$(range "${own_mem[@]}")], bare window $bm MB [$(range "${bare_mem[@]}")]:" \
     "$(awk -v a="$om" -v b="$bm" 'BEGIN{ if (b+0 > 0) printf "%.2f", a/b; else print "?" }')x (goal 250 MB)"
echo "memory as one group without the images shared with X: program $ou MB [$(range "${own_unshared[@]}")], bare window $bu MB [$(range "${bare_unshared[@]}")]"
echo "$rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
