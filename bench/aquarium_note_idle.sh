#!/usr/bin/env bash
# What a note held at the aquarium's drop costs while the user is away: the
# desktop program's and its web processes' wake-ups and CPU (by
# bench/idle_wakeups.sh) over a window with no note, then over the same
# window with a note shown and nobody at the keyboard, when the note's hold
# asks the program for the idle time. The program runs in a private X
# session (Xvfb, openbox, xcompmgr) and HOME as in bench/aquarium_idle.sh, in test
# mode so that the note can be delivered through the harness's control
# listener. Nothing touches the screen, so the user counts as away from the
# start (30 s without input).
#
#   bench/aquarium_note_idle.sh [seconds=30] [settle seconds=40]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
window=${1:-30}
settle=${2:-40}
home=$(mktemp -d /tmp/tw-aq-note-XXXXXX)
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
printf 'base_url = "http://127.0.0.1:9/v1"\nchat_model = "m"\n' >"$home/.tarnwick/byok.toml"
chmod 600 "$home/.tarnwick/byok.toml"
: >"$data/tarnwick.db"  # an empty file is an empty database: past onboarding
echo '{"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true}' \
    >"$home/.local/share/com.velto.tarnwick/onboarding-state.json"
flags='{"overrides":{},"remote":{"feature-aquarium-redesign":true},"remote_fetched_at":1,"settings":{}}'
echo "$flags" >"$home/.tarnwick/flags.json"
echo "$flags" >"$data/flags.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

env HOME="$home" DISPLAY="$DISPLAY" openbox >/dev/null 2>&1 & pids+=($!)
# The drop is chosen only where a compositing manager runs.
env HOME="$home" DISPLAY="$DISPLAY" xcompmgr >/dev/null 2>&1 & pids+=($!)
sleep 2
setsid env HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home" TARNWICK_LOG=info \
    TARNWICK_E2E=1 TARNWICK_E2E_CONTROL_PORT="$port" \
    dbus-run-session -- "$here/build/gui/tarnwick" >"$home/out.txt" 2>&1 &
group=$!
for _ in $(seq 1 300); do
    grep -q "aquarium: the drop lives on monitor" "$home/out.txt" && break
    sleep 0.2
done
grep -q "aquarium: the drop lives on monitor" "$home/out.txt" || { echo "the drop did not start"; tail -20 "$home/out.txt"; exit 1; }
app=$(pgrep -n -f "^$here/build/gui/tarnwick$")
token_file=$(find "$home" -name e2e-control-token 2>/dev/null | head -1)
[[ -n "$token_file" ]] || { echo "no control token"; exit 1; }
sleep "$settle"
webs=$(pgrep -P "$app" -f 'WebKit(Web|Network)Process' || true)

# One measured window: the program's total line, then each web process's.
measure() {
    local tag=$1 ms=()
    for w in $webs; do
        "$here/bench/idle_wakeups.sh" --pid "$w" "$window" >"$home/$tag.$w" &
        ms+=($!)
    done
    "$here/bench/idle_wakeups.sh" --pid "$app" "$window" >"$home/$tag.app"
    echo "  program: $(tail -1 "$home/$tag.app")"
    # Its busiest threads.
    grep ' switches ' "$home/$tag.app" | sort -t'+' -k1,1 -k2 -n -r | awk '{ print "    " $0 }' | sort -k4 -n -r | head -6
    for m in "${ms[@]}"; do wait "$m" || true; done
    for w in $webs; do
        echo "  $(tr '\0' ' ' </proc/"$w"/cmdline 2>/dev/null | cut -c1-40) (pid $w): $(tail -1 "$home/$tag.$w")"
    done
}

echo "no note held, ${window}s:"
measure none
# A long tip: its hold (9 s + 20 s) is never reached while nobody is there.
text=$(printf 'A note for the bench, held while nobody is at the keyboard. %.0s' 1 2 3 4 5 6 7 8)
curl -sf -o /dev/null -X POST -H "Authorization: Bearer $(cat "$token_file")" -H 'Content-Type: application/json' \
    --data "{\"text\":\"$text\",\"source\":\"bench\"}" "http://127.0.0.1:$port/message" || { echo "the note was not delivered"; exit 1; }
sleep 3
echo "a note held, the user away, ${window}s:"
measure held
