#!/usr/bin/env bash
# The memory map's frame time while its layout unfolds, in the real desktop
# program (its WebKitGTK web view) with the real daemon on the store of
# 100,000 snapshots that memory_pages_bench builds (1,000 wiki pages), for
# two front-ends side by side in alternated rounds of one run: this tree's
# ("new") and that of an older commit ("old", OLD_REV, default 3e3354d5,
# built with npm in a temporary worktree; OLD_FRONTEND=dir takes a built
# one instead, and NEW_FRONTEND=dir one for "new").
# Each front-end is copied with a timing script put before its own scripts
# (bench/memory_map_frames.js: the time of each animation frame's callbacks
# and the interval between frames, written to the console) and embedded
# into a copy of the program, build/bench/tarnwick-<name>, relinked from
# this build's objects: the product's pages carry no timing of their own.
# For each round and front-end: from the click on "Memory map" until the
# frames stop, the frames drawn, their script time and interval (mean, and
# p50, p90 and p95), the frames over 33 and 50 ms, the frames the map's drawing
# worker finished with their intervals (where the worker draws the
# unfolding, those are the pictures shown) and the time each took it to
# draw, before and in low-power mode (the time that mode follows), the
# frame at which low-power
# mode came on (-1: never), the seconds the unfolding took (first to last frame) and the
# CPU-seconds of tarnwick and its web processes until they were quiet, and
# the share of a core the map's web process's main thread (where the page's
# script, layout and canvas drawing run) took over the unfolding's seconds.
# The pointer rests away from the map, as in memory_map_idle.sh.
# Run by hand, never part of ctest:
#   bash bench/memory_map_frames.sh [build dir]
# ROUNDS (default 3), SETTLE (seconds on the home page first, default 20),
# SHOT=prefix keeps a picture of the settled map per run (prefix-old-1.png),
# KEEP_LOG=prefix the program's log; ONLY=old or ONLY=new runs one of them;
# PERF=prefix records a perf profile of tarnwick and its web processes from
# the click until they are quiet (prefix-new-1.data).
# Runs in a private session: Xvfb, openbox, a session bus, a temporary HOME.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rounds=${ROUNDS:-3}
settle=${SETTLE:-20}
old_rev=${OLD_REV:-3e3354d5}

. "$root/bench/bench_home.sh"
memory_pages_store "$build" 2>/dev/null
bash "$root/bench/build.sh" "$build" tarnwick tarnwick_xdo >/dev/null

work="$(mktemp -d)"
pids=()
old_tree=""
cleanup() {
  [ -z "${drv_in:-}" ] || exec {drv_in}>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$old_tree" ] || git -C "$root" worktree remove --force "$old_tree" 2>/dev/null || true
  rm -f "$build/bench/tarnwick-new" "$build/bench/tarnwick-old"
  rm -rf "$work"
}
trap cleanup EXIT

# The old front-end, built from its commit with this tree's node_modules
# (the two commits' package locks must agree).
old_frontend=${OLD_FRONTEND:-}
if [ -z "$old_frontend" ]; then
  old_tree="$work/old-tree"
  git -C "$root" worktree add --detach "$old_tree" "$old_rev" >/dev/null 2>&1
  if ! git -C "$root" diff --quiet "$old_rev" HEAD -- frontend/package-lock.json; then
    echo "the package locks of $old_rev and this tree differ: build its front-end and pass OLD_FRONTEND=dir" >&2
    exit 1
  fi
  cp -a "$root/frontend/node_modules" "$old_tree/frontend/"
  (cd "$old_tree/frontend" && npm run build --silent >/dev/null 2>&1)
  old_frontend="$old_tree/frontend/build"
fi

# with_frontend NAME DIR: build/bench/tarnwick-NAME, the program with the
# built front-end DIR and the timing script embedded (it finds the build's
# daemon from there, as build/gui/tarnwick does).
obj=gui/assets/CMakeFiles/tarnwick_gui_frontend.dir/tw_frontend
with_frontend() {
  local name=$1 dir=$2 fe out cmd
  fe="$work/fe-$name"
  out="$work/embed-$name"
  cp -a "$dir" "$fe"
  cp "$root/bench/memory_map_frames.js" "$fe/bench-frames.js"
  grep -q '<script' "$fe/index.html" || { echo "no script in $dir/index.html" >&2; exit 1; }
  # Each window route may have a document of its own (the dashboard's is
  # settings.html): the timing script goes before the scripts of each.
  local page
  for page in "$fe"/*.html; do
    if grep -q '<script' "$page"; then sed -i '0,/<script /s||<script src="./bench-frames.js"></script><script |' "$page"; fi
  done
  mkdir -p "$out"
  "$build/gui/assets/tarnwick_embed" "$fe" "$out" tw_frontend >/dev/null
  for src in tw_frontend.cpp tw_frontend.S; do
    cmd=$(ninja -C "$build" -t commands "$obj/$src.o" | tail -n 1)
    cmd=${cmd//"$build/gui/assets/tw_frontend/$src"/"$out/$src"}
    cmd=${cmd//"$obj/$src.o"/"$out/$src.o"}
    (cd "$build" && eval "$cmd")
  done
  rm -f "$out/libfe.a"
  ar qc "$out/libfe.a" "$out/tw_frontend.cpp.o" "$out/tw_frontend.S.o"
  cmd=$(ninja -C "$build" -t commands gui/tarnwick | tail -n 1)
  [[ "$cmd" == *gui/assets/libtarnwick_gui_frontend.a* ]] || { echo "the program's link does not name the front-end library" >&2; exit 1; }
  cmd=${cmd//gui\/assets\/libtarnwick_gui_frontend.a/"$out/libfe.a"}
  cmd=${cmd//"-o gui/tarnwick "/"-o bench/tarnwick-$name "}
  (cd "$build" && eval "$cmd")
  echo "$build/bench/tarnwick-$name"
}
echo "embedding the front-ends (new: ${NEW_FRONTEND:-this tree}; old: ${OLD_FRONTEND:-$old_rev})"
new_program=$(with_frontend new "${NEW_FRONTEND:-$root/frontend/build}")
old_program=$(with_frontend old "$old_frontend")

bash "$root/bench/build.sh" "$build" tarnwick_xdo >/dev/null
. "$root/bench/x_session.sh"
. "$root/bench/proc_family.sh"
# A home of the run's own before the session (its bus and what that starts
# write into it); each round then takes a fresh one for its user.
use_private_home
start_x_session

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
ms() { date +%s%3N; }
coproc DRV { /usr/bin/python3 "$root/tests/gui_e2e_driver.py" serve 2>/dev/null; }
pids+=($DRV_PID)
drv_in=${DRV[1]}

# one_run NAME PROGRAM ROUND: a fresh user, the dashboard's home page, then
# the map; prints one line of figures.
one_run() {
  local name=$1 program=$2 round=$3 log app
  export HOME="$work/home-$name-$round" XDG_RUNTIME_DIR="$work/home-$name-$round/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  write_bench_settings "$store"
  write_own_endpoint
  write_onboarded
  local log="$work/program-$name-$round.log"
  TARNWICK_LOG="tarnwick=info,tarnwick_lib=info,tarnwick_core=info,tarnwick_lib::windows=debug" "$program" >"$log" 2>&1 &
  local app=$!
  pids+=($app)
  until_true 120 grep -qs "tarnwick .* started" "$log" || { cat "$log"; exit 1; }
  until_true 120 drive tray-click Dashboard || { echo "no Dashboard in the tray"; exit 1; }
  until_true 60 drive a11y-click Home "push button" || { echo "the dashboard did not show"; exit 1; }
  "$build/testing/tarnwick_xdo" move 1 799
  sleep "$settle"
  local before; before=$(grep -c 'bench-frames:' "$log" || true)
  until_true 30 drive a11y-click "Memory map" "push button" || { echo "no Memory map button"; exit 1; }
  local load0; load0=$(cut -d' ' -f1 /proc/loadavg)
  # CPU in 2 s steps from the click until two steps in a row cost under 2 %
  # of a core (at most 3 minutes).
  local t_click c_click quiet=0 c_prev t_prev c_now t_now perf_pid=""
  if [ -n "${PERF:-}" ]; then
    perf record -q -F 499 -g -p "$(family "$app" | paste -sd,)" -o "$PERF-$name-$round.data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  t_click=$(ms); c_click=$(cpu_ticks $app); c_prev=$c_click; t_prev=$t_click
  local mains_click; mains_click=$(web_main_ticks $app)
  while [ $(( $(ms) - t_click )) -lt 180000 ]; do
    sleep 2
    c_now=$(cpu_ticks $app); t_now=$(ms)
    if awk -v c=$((c_now - c_prev)) -v hz="$hz" -v ms=$((t_now - t_prev)) 'BEGIN { exit !(100 * (c/hz) / (ms/1000) < 2) }'; then
      quiet=$((quiet + 1))
    else
      quiet=0
    fi
    c_prev=$c_now; t_prev=$t_now
    [ "$quiet" -lt 2 ] || break
  done
  local load1; load1=$(cut -d' ' -f1 /proc/loadavg)
  # The web process whose main thread worked most since the click is the map's.
  local main_ticks
  main_ticks=$(printf '%s\n' "$mains_click" "--" "$(web_main_ticks $app)" |
    awk '$0 == "--" { after = 1; next } !after { b[$1] = $2; next } { d = $2 - b[$1]; if (d > best) best = d } END { print best + 0 }')
  [ -z "$perf_pid" ] || { kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; }
  # The map's run of frames: the longest one written after the click.
  local line
  line=$({ grep -a 'bench-frames:' "$log" || true; } | tail -n +$((before + 1)) | { grep -a ' map ' || true; } |
    awk '{ for (i = 1; i <= NF; i++) if ($i == "frames") f = $(i + 1); if (f > best) { best = f; l = $0 } } END { print l }')
  [ -n "$line" ] || { echo "  $name round $round: no frames were timed"; grep -a -i 'console\|bench\|error\|crash' "$log" | tail -n 8; }
  [ -z "${SHOT:-}" ] || import -window root "$SHOT-$name-$round.png"
  echo "$line" | awk -v name="$name" -v round="$round" -v cpu="$(awk -v c=$((c_prev - c_click)) -v hz="$hz" 'BEGIN { printf "%.1f", c/hz }')" \
      -v load="$load0-$load1" -v main="$main_ticks" -v hz="$hz" '
    { for (i = 1; i <= NF; i++) v[$i] = $(i + 1) }
    END { printf "  %-4s round %d  frames %4d  script %6.2f ms (p90 %6.2f)  interval %6.2f ms (p50 %6.2f, p90 %6.2f, p95 %6.2f)  over 33 ms %4d  over 50 ms %4d  worker frames %4d (interval p50 %6.2f, p95 %6.2f, over 33 ms %4d; drawing p50 %6.2f, p95 %6.2f ms, in low-power mode %6.2f, %6.2f)  low power at %4d  unfolding %5.2f s  %5s CPU-s  page main thread %5.2f CPU-s (%3.0f %% of a core)  load %s\n",
      name, round, v["frames"], v["script_ms"], v["script_p90"], v["interval_ms"], v["interval_p50"], v["interval_p90"], v["interval_p95"], v["over33"], v["over50"], v["worker_frames"], v["worker_p50"], v["worker_p95"], v["worker_over33"], v["draw_p50"], v["draw_p95"], v["draw_low_p50"], v["draw_low_p95"], v["lowpower_at"], v["secs"], cpu,
      main / hz, (v["secs"] > 0 ? 100 * main / hz / v["secs"] : 0), load }'
  kill -INT "$app"; wait "$app" 2>/dev/null || true
  [ -z "${KEEP_LOG:-}" ] || cp "$log" "$KEEP_LOG-$name-$round.log"
}

echo "memory map unfolding, store of 100,000 snapshots (1,000 wiki pages), $rounds alternated rounds"
for r in $(seq 1 "$rounds"); do
  # The order alternates too, so neither front-end always runs first.
  if [ $((r % 2)) = 1 ]; then order="old new"; else order="new old"; fi
  for v in $order; do
    [ -z "${ONLY:-}" ] || [ "$ONLY" = "$v" ] || continue
    if [ "$v" = old ]; then one_run old "$old_program" "$r"; else one_run new "$new_program" "$r"; fi
  done
done
