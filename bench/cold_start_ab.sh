#!/usr/bin/env bash
# Cold start of two builds of the desktop program in alternated rounds of
# one run (bench/cold_start.sh, one round each, A then B), so that the load
# of a shared machine falls on both alike: a change's cost or saving is the
# difference of their medians. Run by hand, never part of ctest.
# Usage: bench/cold_start_ab.sh <build dir A> <build dir B> [rounds]
#   A build dir needs gui/tarnwick and daemon/tarnwick_d (a copy of an older
#   program beside a link to the daemon's directory will do).
# Prints each round's lines of bench/cold_start.sh (with the table of the
# group's processes) and the medians of first paint and memory per build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
a=$1 b=$2 rounds=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for r in $(seq "$rounds"); do
  for side in a b; do
    dir=$a; [ "$side" = b ] && dir=$b
    echo "== round $r build $side ($dir)"
    COLD_START_ROUNDS=1 COLD_START_TABLE=1 "$root/bench/cold_start.sh" "$dir" | tee -a "$out/$side" | grep -v '^first paint\|^CPU by\|^CPU 5 s\|^memory as\|rounds; load'
  done
done
median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
for side in a b; do
  paint=$(sed -n 's/^round .* program: first paint \([0-9]*\) ms.*/\1/p' "$out/$side" | median)
  bare=$(sed -n 's/^round .* bare window: first paint \([0-9]*\) ms.*/\1/p' "$out/$side" | median)
  mem=$(sed -n 's/^round .* program: .*memory \([0-9]*\) MB as one group.*/\1/p' "$out/$side" | median)
  unshared=$(sed -n 's/^round .* program: .*MB as one group (\([0-9]*\) without the images shared with X.*/\1/p' "$out/$side" | median)
  after=$(sed -n 's/^round .* program: .*, \([0-9]*\) ms 5 s later;.*/\1/p' "$out/$side" | median)
  picked=$(sed -n 's/^round .* program: .*picked at \([0-9]*\) ms.*/\1/p' "$out/$side" | median)
  rss=$(sed -n 's/^ *WebKitWebProces .*RSS *\([0-9]*\) MB.*/\1/p' "$out/$side" | median)
  pss=$(sed -n 's/^ *WebKitWebProces .*PSS *\([0-9]*\) MB/\1/p' "$out/$side" | median)
  page="$rss RSS/$pss PSS"
  echo "build $side: first paint $paint ms (bare window $bare ms, $(awk -v a="$paint" -v b="$bare" 'BEGIN{printf "%.2f", a/b}')x; "Dashboard" picked at $picked ms), memory $mem MB as one group ($unshared without the images shared with X), page process $page MB, CPU 5 s after the paint $after ms (medians of $rounds)"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
