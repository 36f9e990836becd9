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
# With --note, instead: the same program in test mode (so that a note can
# be delivered through the harness's control listener) over a window with no
# note, then over the same window with a note shown and nobody at the
# keyboard, when the note's hold asks the program for the idle time. Nothing
# touches the screen, so the user counts as away from the start (30 s
# without input).
#
#   bench/aquarium_idle.sh [--note] [seconds=30] [settle seconds=20, 40 with --note]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
note=0
if [[ "${1:-}" == --note ]]; then note=1; shift; fi
window=${1:-30}
settle=${2:-$((note ? 40 : 20))}
. "$here/bench/x_session.sh"
. "$here/bench/bench_home.sh"
# The drop is chosen only where a compositing manager runs.
start_desktop_bench 1 1920x1080
write_own_endpoint
write_onboarded
write_aquarium_flag
: >"$HOME/.local/share/tarnwick/tarnwick.db"  # an empty file is an empty database
test_mode=()
if ((note)); then
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    test_mode=(TARNWICK_E2E=1 TARNWICK_E2E_CONTROL_PORT="$port")
fi
# The program and its daemon are one process group, ended with the run.
setsid env TARNWICK_LOG=info "${test_mode[@]}" "$here/build/gui/tarnwick" >"$work/out.txt" 2>&1 &
pids+=(-$!)
for _ in $(seq 1 300); do
    grep -q "aquarium: the drop lives on monitor" "$work/out.txt" && break
    sleep 0.2
done
grep -q "aquarium: the drop lives on monitor" "$work/out.txt" || { echo "the drop did not start"; tail -20 "$work/out.txt"; exit 1; }
app=$(pgrep -n -f "^$here/build/gui/tarnwick$")

if ((note)); then
    token_file=$(find "$HOME" -name e2e-control-token 2>/dev/null | head -1)
    [[ -n "$token_file" ]] || { echo "no control token"; exit 1; }
    sleep "$settle"
    webs=$(pgrep -P "$app" -f 'WebKit(Web|Network)Process' || true)
    # One measured window: the program's total line, its busiest threads,
    # then each web process's line.
    measure() {
        local tag=$1 ms=()
        for w in $webs; do
            "$here/bench/idle_wakeups.sh" --pid "$w" "$window" >"$work/$tag.$w" &
            ms+=($!)
        done
        "$here/bench/idle_wakeups.sh" --pid "$app" "$window" >"$work/$tag.app"
        echo "  program: $(tail -1 "$work/$tag.app")"
        { grep ' switches ' "$work/$tag.app" || true; } | sort -t'+' -k1,1 -k2 -n -r | awk '{ print "    " $0 }' | sort -k4 -n -r | head -6
        for m in "${ms[@]}"; do wait "$m" || true; done
        for w in $webs; do
            echo "  $(tr '\0' ' ' </proc/"$w"/cmdline 2>/dev/null | cut -c1-40) (pid $w): $(tail -1 "$work/$tag.$w")"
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
    exit 0
fi

sleep "$settle"
grep -i "aquarium\|onboarding\|first paint" "$work/out.txt" | cut -c1-160
echo "tarnwick (pid $app) with the drop shown, ${window}s:"
# The program's web processes, measured over the same window.
webs=$(pgrep -P "$app" -f 'WebKit(Web|Network)Process' || true)
measures=()
for w in $webs; do
    "$here/bench/idle_wakeups.sh" --pid "$w" "$window" >"$work/web.$w" &
    measures+=($!)
done
"$here/bench/idle_wakeups.sh" --pid "$app" "$window" | tee "$work/app.txt"
for m in "${measures[@]}"; do wait "$m" || true; done
# cpu per group: the main thread, the aquarium's threads, the rest.
awk -v main="$app" '
    / cpu / && $1 ~ /^[0-9]+$/ {
        ms = $(NF - 1)
        if ($1 == main) m += ms; else if ($2 ~ /^(aq-|glass-)/) a += ms; else o += ms
    }
    /^over/ { w = $2 }
    END { printf "split over %d s: main thread %.3f%%, aquarium threads %.3f%%, other threads %.3f%% of a core\n",
          w, m / 10 / w, a / 10 / w, o / 10 / w }' "$work/app.txt"
for w in $webs; do
    echo "$(tr '\0' ' ' </proc/"$w"/cmdline 2>/dev/null | cut -c1-60) (pid $w): $(tail -1 "$work/web.$w")"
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
    import -window root "$work/shot.png" 2>/dev/null || return 1
    local p
    p=$(convert "$work/shot.png" -crop 1x1+1100+24 -format '%[fx:int(255*(r+g+b))]' info: 2>/dev/null || echo 765)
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
            "$here/bench/idle_wakeups.sh" --pid "$w" "$open_s" >"$work/open.$w" &
            measures+=($!)
        done
        "$here/bench/idle_wakeups.sh" --pid "$app" "$open_s" | tail -1
        for m in "${measures[@]}"; do wait "$m" || true; done
        for w in $webs; do
            echo "$(tr '\0' ' ' </proc/"$w"/cmdline 2>/dev/null | cut -c1-60) (pid $w): $(tail -1 "$work/open.$w")"
        done
        composer_shown || echo "the composer closed during the window: its figure does not count"
    else
        echo "the composer did not open: no figure for it"
    fi
fi
