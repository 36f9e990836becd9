#!/usr/bin/env bash
# How often an idle daemon wakes up: the context switches of all its threads
# (voluntary and not, from /proc/PID/task/*/status) and the times its threads
# were put on a CPU (the third field of /proc/PID/task/*/schedstat), counted
# over a window while nobody asks it anything, and the CPU time it used
# meanwhile (the first field). Threads that start or end inside the window
# are left out of the sums.
#
#   bench/idle_wakeups.sh [--display] [seconds=60] [daemon binary] [settle seconds=40]
#   bench/idle_wakeups.sh --pid PID [seconds=60]
#
# Without --pid it starts the daemon in a private temporary HOME, waits for
# /health "ok" and the settle time (the boot's one-off jobs and the deferred
# integrity check), measures, and stops the daemon with SIGTERM. Without
# --display there is no DISPLAY, so capture is off, as on a machine at rest
# with the screen locked. With --display the daemon runs in a private X
# session (Xvfb with openbox, a session bus of its own) where the desktop
# backend captures; nothing changes on the screen meanwhile, so what it
# does is the cost of a desktop at rest. Prints one line per thread that
# woke at all, then the total per second.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
pid=""
started=""
display=""
if [[ "${1:-}" == "--display" ]]; then
    display=1
    shift
fi
if [[ "${1:-}" == "--pid" ]]; then
    pid=$2
    window=${3:-60}
else
    window=${1:-60}
    binary=${2:-$here/build/daemon/tarnwick_d}
    settle=${3:-40}
    home=$(mktemp -d /tmp/tw-idle-XXXXXX)
    session=()
    cleanup() {
        if [[ -n "$started" ]]; then
            # With a display, the daemon, its session bus and what the bus
            # started are one process group.
            if [[ -n "$display" ]]; then kill -TERM -- "-$started" 2>/dev/null || true
            else kill -TERM "$started" 2>/dev/null || true; fi
            wait "$started" 2>/dev/null || true
        fi
        for p in "${session[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
        for p in "${session[@]}"; do wait "$p" 2>/dev/null || true; done
        rm -rf "$home"
    }
    trap cleanup EXIT
    session_env=()
    launcher=()
    if [[ -n "$display" ]]; then
        mkfifo "$home/display"
        env -i HOME="$home" PATH=/usr/bin:/bin Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
        session+=($!)
        read -r dnum <"$home/display"
        env -i HOME="$home" PATH=/usr/bin:/bin DISPLAY=":$dnum" openbox --sm-disable >/dev/null 2>&1 &
        session+=($!)
        # Info lines, so that the capture's start shows below.
        session_env=(DISPLAY=":$dnum" XDG_RUNTIME_DIR="$home" TARNWICK_LOG=info)
        # The daemon's own session bus (and the accessibility bus it starts),
        # ended with it.
        launcher=(setsid dbus-run-session --)
    fi
    env -i HOME="$home" PATH=/usr/bin:/bin NO_COLOR=1 TARNWICK_LOG=warn TARNWICK_MCP_PORT=0 "${session_env[@]}" \
        "${launcher[@]}" "$binary" >"$home/out.txt" 2>"$home/err.txt" &
    started=$!
    pid=$started
    if [[ -n "$display" ]]; then
        for _ in $(seq 1 100); do
            pid=$(pgrep -P "$started" -x tarnwick_d || true)
            [[ -n "$pid" ]] && break
            sleep 0.1
        done
        [[ -n "$pid" ]] || { echo "the daemon did not start:"; cat "$home/err.txt"; exit 1; }
    fi
    for _ in $(seq 1 600); do
        port=$(cat "$home/.tarnwick/effective-port" 2>/dev/null || true)
        if [[ -n "$port" ]] && curl -s --noproxy '*' "http://127.0.0.1:$port/health" | grep -q '"status":"ok"'; then
            break
        fi
        kill -0 "$pid" 2>/dev/null || { echo "the daemon ended:"; cat "$home/err.txt"; exit 1; }
        sleep 0.1
    done
    sleep "$settle"
    if [[ -n "$display" ]]; then
        echo "the daemon's capture lines:"
        cat "$home/out.txt" "$home/err.txt" | grep -m 5 -i -e "capture" | cut -c1-200 || true
    fi
fi

# tid name voluntary nonvoluntary runs cpu_ns, one line per thread.
sample() {
    for t in /proc/"$pid"/task/*; do
        [[ -r $t/status ]] || continue
        awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null | tr ' ' '_')" \
            -v sched="$(cat "$t/schedstat" 2>/dev/null)" '
            /^voluntary_ctxt_switches/ { v = $2 }
            /^nonvoluntary_ctxt_switches/ { n = $2 }
            END { split(sched, s, " "); print tid, name, v, n, s[3], s[1] }' "$t/status"
    done
}

before=$(sample)
sleep "$window"
after=$(sample)

join <(sort <<<"$before") <(sort <<<"$after") | awk -v w="$window" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    {
        dv = $8 - $3; dn = $9 - $4; dr = $10 - $5; dc = $11 - $6
        if (dv + dn + dr > 0) printf "  %-7s %-16s switches %6d + %4d  runs %6d  cpu %7.1f ms\n", $1, $2, dv, dn, dr, dc / 1e6
        tv += dv; tn += dn; tr += dr; tc += dc
    }
    END {
        printf "over %d s (load %s): %.2f context switches/s (%.2f voluntary), %.2f runs/s, cpu %.3f%% of a core\n",
            w, load, (tv + tn) / w, tv / w, tr / w, tc / 1e7 / w
    }'
