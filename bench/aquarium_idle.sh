#!/usr/bin/env bash
# The desktop program's cost while the aquarium's drop is shown and nothing
# moves: its own CPU time and wake-ups (not the page process's), measured by
# bench/idle_wakeups.sh over a window, in a private X session (Xvfb, openbox,
# xcompmgr) and a private HOME where onboarding is done, the user's own
# model endpoint stands in for a session and the aquarium flag is on. The
# pointer rests away from the drop, so the watcher polls at its slow rate.
#
#   bench/aquarium_idle.sh [seconds=30] [settle seconds=20]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
window=${1:-30}
settle=${2:-20}
home=$(mktemp -d /tmp/tw-aq-idle-XXXXXX)
pids=()
cleanup() {
    # The program, its daemon and its session buses are one process group.
    [[ -n "${group:-}" ]] && kill -TERM -- "-$group" 2>/dev/null || true
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$home"
}
trap cleanup EXIT

fifo="$home/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" 2>/dev/null & pids+=($!)
read -r dnum <"$fifo"
export DISPLAY=":$dnum"
data="$home/.local/share/tarnwick"
mkdir -p "$data" "$home/.tarnwick" "$home/.local/share/com.velto.tarnwick"
printf 'base_url = "http://127.0.0.1:9/v1"\nchat_model = "m"\n' >"$data/byok.toml"
chmod 600 "$data/byok.toml"
: >"$data/tarnwick.db"  # an empty file is an empty database: past onboarding
echo '{"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true}' \
    >"$home/.local/share/com.velto.tarnwick/onboarding-state.json"
flags='{"overrides":{},"remote":{"feature-aquarium-redesign":true},"remote_fetched_at":1,"settings":{}}'
echo "$flags" >"$home/.tarnwick/flags.json"
echo "$flags" >"$data/flags.json"

env HOME="$home" DISPLAY="$DISPLAY" openbox >/dev/null 2>&1 & pids+=($!)
env HOME="$home" DISPLAY="$DISPLAY" xcompmgr >/dev/null 2>&1 & pids+=($!)
sleep 2
setsid env HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home" TARNWICK_LOG=info \
    dbus-run-session -- "$here/build/gui/tarnwick" >"$home/out.txt" 2>&1 &
group=$!
for _ in $(seq 1 300); do
    grep -q "aquarium: the drop lives on monitor" "$home/out.txt" && break
    sleep 0.2
done
grep -q "aquarium: the drop lives on monitor" "$home/out.txt" || { echo "the drop did not start"; tail -20 "$home/out.txt"; exit 1; }
app=$(pgrep -n -f "^$here/build/gui/tarnwick$")
sleep "$settle"
grep -i "aquarium\|onboarding\|first paint" "$home/out.txt" | cut -c1-160
echo "tarnwick (pid $app) with the drop shown, ${window}s:"
"$here/bench/idle_wakeups.sh" --pid "$app" "$window"
