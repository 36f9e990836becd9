#!/usr/bin/env bash
# The idle cost of the dictation key poller, run by hand (never part of
# ctest). The poller runs for the whole run of the desktop program, with
# dictation on or off; at rest it must not wake. The program is started in a
# private X session (Xvfb, openbox, a session bus, a temporary HOME) as a
# user past onboarding, with dictation off (the pages' default); after a
# settle time the "transcription-fn-poll" thread's runs (the third field of
# its schedstat) and voluntary context switches are counted over a window at
# rest, then over the same window after one tap of left Alt (the default
# dictation key), which it follows for about a second before resting again.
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
tid=""
for t in /proc/$prog/task/*; do [ "$(cat "$t/comm")" = "transcription-f" ] && tid=${t##*/}; done
[ -n "$tid" ] || { echo "no transcription-fn-poll thread"; exit 1; }
grep -m1 "voice dictation toggled" "$work/out.log" | sed 's/^[^ ]* *//' || echo "dictation switch never set (off)"
sample() { echo "$(awk '{print $3}' "/proc/$prog/task/$tid/schedstat") $(awk '/^voluntary/{print $2}' "/proc/$prog/task/$tid/status")"; }
read -r r0 v0 < <(sample)
sleep "$window"
read -r r1 v1 < <(sample)
echo "at rest, ${window}s: $((r1 - r0)) runs, $((v1 - v0)) voluntary switches"
"$build/testing/tarnwick_xdo" keys Alt_L 100
sleep "$window"
read -r r2 v2 < <(sample)
echo "one Alt tap, then ${window}s: $((r2 - r1)) runs, $((v2 - v1)) voluntary switches"
