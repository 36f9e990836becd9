#!/usr/bin/env bash
# First start to the onboarding window's first paint, run by hand (never part
# of ctest). Each run starts the desktop program on a fresh home (nothing but
# a settings file with a port of its own) and reads the time the program logs
# when the onboarding page reports its first drawn frame, counted from the
# process start. Goal: under 1 s.
# Usage: bench/onboarding_first_paint.sh [build dir]   (default: build)
# Runs in a private session: Xvfb, openbox, a session bus, temporary HOMEs.
# ONBOARDING_BENCH_RUNS sets the number of starts (default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
program="$build/gui/tarnwick"
[ -x "$program" ] || { echo "no $program; build first"; exit 1; }

. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
start_bench_run
# A home of the run's own before the session; each round then takes a
# fresh one for its user.
use_private_home
start_x_session

runs="${ONBOARDING_BENCH_RUNS:-5}"
figures=()
for i in $(seq 1 "$runs"); do
  export HOME="$work/home$i" XDG_RUNTIME_DIR="$work/home$i/run"
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.tarnwick" && chmod 700 "$XDG_RUNTIME_DIR"
  write_bench_settings "$HOME/.local/share/tarnwick/tarnwick.db"
  "$program" >"$work/out$i.log" 2>&1 & app=$!
  t0=$(date +%s%3N)
  until grep -q "window onboarding: first paint" "$work/out$i.log"; do
    [ $(( $(date +%s%3N) - t0 )) -lt 60000 ] || { echo "gave up"; cat "$work/out$i.log"; kill -INT $app; exit 1; }
    sleep 0.02
  done
  ms=$(grep -m1 "window onboarding: first paint" "$work/out$i.log" | sed -E 's/.*first paint, ([0-9]+) ms.*/\1/')
  figures+=("$ms")
  echo "run $i: onboarding window first paint ${ms} ms after the start"
  kill -INT $app; wait $app 2>/dev/null || true
done
sorted=($(printf '%s\n' "${figures[@]}" | sort -n))
echo "median: ${sorted[$(( ${#sorted[@]} / 2 ))]} ms over $runs starts (goal: under 1000 ms); load $(cut -d' ' -f1 /proc/loadavg)"
