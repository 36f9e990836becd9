#!/usr/bin/env bash
# The rewrite in LibreOffice Writer as users reach it, pressed again and
# again: the acceptance table of tests/rewrite_office_e2e_test.cpp
# (WriterReachedByKeysAndClicks: documents opened from .txt and .odt files,
# the caret put with keys and with clicks, each press checked whole) run
# ROUNDS times, each round in a fresh desktop session with a fresh Writer
# for each case; then the time from the rewrite key's release to the text
# in Writer reached by keys, beside gedit (release_to_text_bench, p50/p95).
# Too long for ctest, which runs the table once.
#   bash bench/rewrite_writer.sh [ROUNDS] [build dir]   (default: 10, build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-10}"
build="${2:-$root/build}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
cmake --build "$build" -j "${TARNWICK_JOBS:-6}" --target tests_tests tarnwick tarnwick_d tarnwick_mcp \
  tarnwick_gtk_probe tarnwick_xdo >/dev/null
TARNWICK_JOBS="${TARNWICK_JOBS:-6}" bash "$root/bench/build.sh" "$build" release_to_text_bench >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "== the Writer acceptance table, $rounds rounds, each on a fresh session"
pass=0 fail=0
for i in $(seq 1 "$rounds"); do
  if "$build/tests/tests_tests" --gtest_filter='RewriteOfficeE2E.WriterReachedByKeysAndClicks' \
      >"$out/round-$i.log" 2>&1; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "round $i failed:"
    grep -E 'Failure|Which is|trace:|rewrite_office_e2e_test' "$out/round-$i.log" | head -40 || true
  fi
done
echo "rounds: $pass passed, $fail failed"
echo "== key release to text: Writer reached by keys beside gedit"
TARNWICK_BENCH_PROGRAMS="writer keys,writer,gedit" "$build/bench/release_to_text_bench" "$rounds"
[ "$fail" -eq 0 ]
