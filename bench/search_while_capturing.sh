#!/usr/bin/env bash
# The search bench while the daemon captures: build/bench/search_e2e_bench
# run inside a private X session (Xvfb, openbox, a session bus of its own)
# in which our GTK test program (1,000 extra elements) is in front and the
# user types a key every 200 ms into it, so that the daemon answering the
# searches also reads and stores that window meanwhile, as on a desktop in
# use. Arguments go to the search bench; TARNWICK_BENCH_ROUNDS and the other
# settings of that bench hold.
#   bash bench/search_while_capturing.sh [build dir] [snapshots=100000] [queries per kind=70]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
for p in bench/search_e2e_bench testing/tarnwick_gtk_probe testing/tarnwick_xdo daemon/tarnwick_d; do
  [ -x "$build/$p" ] || { echo "no $build/$p; build it first (bash bench/build.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/x_session.sh"
# The home before the session: the session bus and what it starts write
# into it.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start_x_session

xdo="$build/testing/tarnwick_xdo"
"$xdo" wait-wm 20
"$build/testing/tarnwick_gtk_probe" --title "Bench Typing" --elements 1000 >/dev/null 2>&1 & pids+=($!)
"$xdo" wait-window "Bench Typing" 60
"$xdo" activate "Bench Typing"
# Typing for as long as the searches can take (it ends with the run).
"$xdo" type "tide gauge at pier seven " 86400 200 >/dev/null 2>&1 & pids+=($!)

TARNWICK_BENCH_CAPTURE=1 "$build/bench/search_e2e_bench" "$@"
