#!/usr/bin/env bash
# Soak of both programs, run by hand (never part of ctest): the desktop
# program (which starts its daemon) in a private X session, the simulated
# desktop's scene changed every two seconds, four HTTP clients on the
# daemon's routes and two MCP bridges calling its read tools, for
# SOAK_MINUTES (default 60), the daemon killed with SIGKILL at
# SOAK_KILL_AT minutes (default half way; the desktop program brings it
# back, and the time it took is said). Every SOAK_EVERY seconds (default
# 30) the resident memory of the daemon and of the desktop program, the
# daemon's open files, threads, write-ahead log and the store's to-dos are
# written to "$SOAK_OUT" (default
# soak-<time>.csv in the current folder), in its parts: the heap (anonymous
# pages) and the file pages (program, libraries, the store's map, which the
# kernel takes back when short and which grow with the store). The end says
# whether the daemon's resident memory and its heap each stayed flat over
# the second half (the highest sample of each 5 minutes within 10 % of the
# others: the lowest samples fall just after the daemon's own releases) and
# how many requests failed on the programs' side (status 500 and up, broken
# connections, MCP errors, a program that ended). SOAK_SQUEEZE="20:90 40:90"
# holds the daemon on one processor for 90 s at minutes 20 and 40 (a busy
# machine of its own making; the memory it takes then must come back).
# SOAK_IDLE=SECONDS samples the daemon that long after the load (only the
# desktop program still talks to it): what it keeps then is growth.
# SOAK_TODOS (default 20000) open to-dos are put in the store once the
# daemon serves: its memory must not follow their number. The end gives the
# restarted daemon's memory every five minutes of its life.
# Usage: bench/soak.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
for p in "$build/gui/tarnwick" "$build/daemon/tarnwick_d" "$build/bridge/tarnwick_mcp"; do
  [ -x "$p" ] || { echo "no $p; build first" >&2; exit 1; }
done

. "$root/bench/x_session.sh"
. "$root/bench/bench_home.sh"
start_bench_run
use_private_home
start_x_session 0

# A user past onboarding, signed in, with a port of the run's own.
mkdir -p "$HOME/.tarnwick" "$HOME/.local/share/com.velto.tarnwick" "$HOME/.local/share/tarnwick"
write_signed_in
write_onboarded
write_bench_settings "$HOME/.local/share/tarnwick/tarnwick.db"

python3 "$root/bench/soak.py" --build "$build" --home "$HOME" \
  --minutes "${SOAK_MINUTES:-60}" --idle "${SOAK_IDLE:-0}" --every "${SOAK_EVERY:-30}" --todos "${SOAK_TODOS:-20000}" \
  ${SOAK_KILL_AT:+--kill-at "$SOAK_KILL_AT"} $(for q in ${SOAK_SQUEEZE:-}; do printf -- '--squeeze %s ' "$q"; done) --out "${SOAK_OUT:-$PWD/soak-$(date -u +%Y%m%dT%H%M%S).csv}"
