#!/usr/bin/env bash
# The idle cost of the two key pollers, run by hand (never part of ctest).
# The dictation key's poller runs for the whole run of the desktop program,
# with dictation on or off, and so does the rewrite key's; at rest neither
# may wake. The program is started in a private X session (Xvfb, openbox, a
# session bus, a temporary HOME) as a user past onboarding, with dictation
# off (the pages' default); after a settle time the runs (the third field of
# the schedstat) and voluntary context switches of the
# "transcription-fn-poll" and "inline-rewrite-key-poll" threads are counted
# over a window at rest, then over the same window after one tap of left
# Alt (the default dictation key), then over the same window while a letter
# is typed every 100 ms. A window longer than a minute shows a poller that
# wakes on a time-out while nothing happens.
#   bench/dictation_key_idle.sh [seconds=30] [build dir=build]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
window=${1:-30}
build="$(cd "${2:-$root/build}" && pwd)"
program="$build/gui/tarnwick"
[ -x "$program" ] || { echo "no $program; build first"; exit 1; }
. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
start_bench_run
use_private_home
start_x_session 0
mkdir -p "$HOME/.tarnwick" "$HOME/.local/share/tarnwick"
write_signed_in
: > "$HOME/.local/share/tarnwick/tarnwick.db"
write_bench_settings "$HOME/.local/share/tarnwick/tarnwick.db"
write_onboarded

TARNWICK_LOG=info "$program" > "$work/out.log" 2>&1 & pids+=($!)
prog=$!
sleep 25
thread_of() {
  local t
  for t in /proc/$prog/task/*; do [ "$(cat "$t/comm")" = "$1" ] && { echo "${t##*/}"; return; }; done
}
# Thread names are cut to 15 characters.
tids=("$(thread_of transcription-f)" "$(thread_of inline-rewrite-)")
names=("transcription-fn-poll" "inline-rewrite-key-poll")
for i in 0 1; do [ -n "${tids[$i]}" ] || { echo "no ${names[$i]} thread"; exit 1; }; done
grep -m1 "voice dictation toggled" "$work/out.log" | sed 's/^[^ ]* *//' || echo "dictation switch never set (off)"
sample() { echo "$(awk '{print $3}' "/proc/$prog/task/$1/schedstat") $(awk '/^voluntary/{print $2}' "/proc/$prog/task/$1/status")"; }
declare -a r0 v0 r1 v1 r2 v2 r3 v3
for i in 0 1; do read -r r0[$i] v0[$i] < <(sample "${tids[$i]}"); done
sleep "$window"
for i in 0 1; do read -r r1[$i] v1[$i] < <(sample "${tids[$i]}"); done
for i in 0 1; do
  echo "${names[$i]}: at rest, ${window}s: $((r1[i] - r0[i])) runs, $((v1[i] - v0[i])) voluntary switches"
done
"$build/testing/tarnwick_xdo" keys Alt_L 100
sleep "$window"
for i in 0 1; do read -r r2[$i] v2[$i] < <(sample "${tids[$i]}"); done
for i in 0 1; do
  echo "${names[$i]}: one Alt tap, then ${window}s: $((r2[i] - r1[i])) runs, $((v2[i] - v1[i])) voluntary switches"
done
"$build/testing/tarnwick_xdo" type "the quick brown fox jumps over the lazy dog " "$window" 100
for i in 0 1; do read -r r3[$i] v3[$i] < <(sample "${tids[$i]}"); done
for i in 0 1; do
  echo "${names[$i]}: typing a letter every 100 ms for ${window}s: $((r3[i] - r2[i])) runs, $((v3[i] - v2[i])) voluntary switches"
done
