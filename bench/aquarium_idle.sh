#!/usr/bin/env bash
# The desktop program's cost while the aquarium's drop is shown and nothing
# moves: its CPU time and wake-ups, measured by bench/idle_wakeups.sh over a
# window, in a private X session (Xvfb, openbox, xcompmgr) and a private HOME
# where onboarding is done, the user's own model endpoint stands in for a
# session and the aquarium flag is on. The pointer rests away from the drop.
# The program's figure is split into its main (GTK) thread, the aquarium's
# own threads (the pointer watcher `aq-pointer`, the lens `glass-overlay`)
# and its other threads; its web processes are measured over the same
# window beside it. Then the pointer watcher's cost while the pointer moves
# (away from the drop, 50 moves a second), and the program with its web
# processes while the composer stands open holding a typed letter (so that
# it does not close by itself) and nothing moves.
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
printf 'base_url = "http://127.0.0.1:9/v1"\nchat_model = "m"\n' >"$home/.tarnwick/byok.toml"
chmod 600 "$home/.tarnwick/byok.toml"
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
# The program's web processes, measured over the same window.
webs=$(pgrep -P "$app" -f 'WebKit(Web|Network)Process' || true)
measures=()
for w in $webs; do
    "$here/bench/idle_wakeups.sh" --pid "$w" "$window" >"$home/web.$w" &
    measures+=($!)
done
"$here/bench/idle_wakeups.sh" --pid "$app" "$window" | tee "$home/app.txt"
for m in "${measures[@]}"; do wait "$m" || true; done
# cpu per group: the main thread, the aquarium's threads, the rest.
awk -v main="$app" '
    / cpu / && $1 ~ /^[0-9]+$/ {
        ms = $(NF - 1)
        if ($1 == main) m += ms; else if ($2 ~ /^(aq-|glass-)/) a += ms; else o += ms
    }
    /^over/ { w = $2 }
    END { printf "split over %d s: main thread %.3f%%, aquarium threads %.3f%%, other threads %.3f%% of a core\n",
          w, m / 10 / w, a / 10 / w, o / 10 / w }' "$home/app.txt"
for w in $webs; do
    echo "$(tr '\0' ' ' </proc/"$w"/cmdline 2>/dev/null | cut -c1-60) (pid $w): $(tail -1 "$home/web.$w")"
done

# The pointer watcher while the pointer moves in the lower half of the
# screen, far from the drop at the top.
xdo="$here/build/testing/tarnwick_xdo"
if [[ -x "$xdo" ]]; then
    moving=$((window / 2))
    (
        end=$((SECONDS + moving + 1))
        i=0
        while ((SECONDS < end)); do
            "$xdo" move $((400 + (i * 37) % 1100)) $((600 + (i * 23) % 400)) || true
            i=$((i + 1))
            sleep 0.02
        done
    ) &
    mover=$!
    sleep 0.5
    echo "the pointer moving, ${moving}s:"
    "$here/bench/idle_wakeups.sh" --pid "$app" "$moving" | grep -E "aq-pointer|^over"
    wait "$mover" || true
fi

# The composer open with a draft, the pointer away from it: its look every
# 450 ms at whether to close by itself must draw nothing. The drop is
# clicked until its composer row shows (a first click may show a waiting
# note instead), then its field is clicked and a letter typed into it.
composer_shown() {
    import -window root "$home/shot.png" 2>/dev/null || return 1
    local p
    p=$(convert "$home/shot.png" -crop 1x1+1100+24 -format '%[fx:int(255*(r+g+b))]' info: 2>/dev/null || echo 765)
    ((p < 300))
}
if [[ -x "$xdo" ]]; then
    for _ in 1 2 3; do
        composer_shown && break
        "$xdo" click 960 12
        sleep 1.5
    done
    if composer_shown; then
        "$xdo" click 1000 24
        "$xdo" type "a" 1 1000
        "$xdo" move 400 900
        sleep 5
        open_s=$((window / 2))
        echo "the composer open with a draft, ${open_s}s:"
        measures=()
        for w in $webs; do
            "$here/bench/idle_wakeups.sh" --pid "$w" "$open_s" >"$home/open.$w" &
            measures+=($!)
        done
        "$here/bench/idle_wakeups.sh" --pid "$app" "$open_s" | tail -1
        for m in "${measures[@]}"; do wait "$m" || true; done
        for w in $webs; do
            echo "$(tr '\0' ' ' </proc/"$w"/cmdline 2>/dev/null | cut -c1-60) (pid $w): $(tail -1 "$home/open.$w")"
        done
        composer_shown || echo "the composer closed during the window: its figure does not count"
    else
        echo "the composer did not open: no figure for it"
    fi
fi
