#!/usr/bin/env bash
# The unit tests (every test but the end-to-end ones) run by two versions of
# scripts/run_tests.py in alternated rounds of one run, pinned to the same
# cores, so that the load of a shared machine falls on both alike. Prints
# each round's wall time, CPU seconds (user + system of the runner and
# everything it waited for), its verdict line and the machine's load, then
# the medians. A round that is not green keeps its log (the path is
# printed). Run by hand, never part of ctest.
# Usage: bench/unit_tests_ab.sh <build dir> <runner A> <runner B> [cores] [rounds]
#   e.g. git show main:scripts/run_tests.py >/tmp/run_tests_a.py
#        bench/unit_tests_ab.sh build /tmp/run_tests_a.py scripts/run_tests.py 12,13 3
#   The jobs are the number of cores given.
set -euo pipefail
build=$1 a=$2 b=$3 cores=${4:-0,1} rounds=${5:-3}
jobs=$(tr ',' '\n' <<<"$cores" | wc -l)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for r in $(seq "$rounds"); do
  for side in a b; do
    runner=$a; [ "$side" = b ] && runner=$b
    load=$(uptime | sed 's/.*load average: //')
    /usr/bin/time -o "$out/time" -f "%e %U %S" taskset -c "$cores" python3 "$runner" "$build" "$jobs" -LE end_to_end \
      >"$out/log" 2>&1 || true
    # The last line: time puts "Command exited with non-zero status" first.
    read -r wall user sys < <(tail -n 1 "$out/time")
    verdict=$(grep '^run_tests: ' "$out/log" | tail -1)
    counts=$(grep '^==== ' "$out/log" | tail -1)
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.1f", u + s}')
    kept=""
    if [ "$verdict" != "run_tests: green" ]; then
      kept=$(mktemp --suffix=".round$r$side.log")
      cp "$out/log" "$kept"
      kept="; log in $kept"
    fi
    echo "round $r runner $side: wall ${wall} s, CPU ${cpu} s (user ${user}, sys ${sys}); ${counts}; ${verdict}; load before ${load}${kept}"
    echo "$wall $cpu" >>"$out/$side"
  done
done
median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
for side in a b; do
  echo "runner $side: median wall $(cut -d' ' -f1 "$out/$side" | median) s, median CPU $(cut -d' ' -f2 "$out/$side" | median) s over $rounds rounds on cores $cores"
done
