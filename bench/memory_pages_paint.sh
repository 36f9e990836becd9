#!/usr/bin/env bash
# First paint of the dashboard's memory pages (home, timeline, wiki, writing
# style, memory map, about you) on a store of 100,000 snapshots, in two
# measured halves: the daemon's (each page's commands through the desktop
# program's handlers to the real daemon, build/bench/memory_pages_bench) and
# the page's (headless chromium drawing the daemon's answers, with the
# stand-in host answering at once). A page's first paint is the sum.
# Goal: under 200 ms each. Run by hand: bash bench/memory_pages_paint.sh [build dir] [snapshots]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
answers="$(mktemp)"
trap 'rm -f "$answers"' EXIT
bash "$root/bench/build.sh" "$build" memory_pages_bench >/dev/null
"$build/bench/memory_pages_bench" "${2:-100000}" "$answers"
cd "$root/frontend"
[ -d node_modules ] || { echo "run scripts/setup first" >&2; exit 1; }
npm run --silent build >/dev/null
node "$root/bench/memory_pages_paint.mjs" "$answers"
