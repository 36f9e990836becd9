#!/usr/bin/env bash
# Runs a command while the programs it starts are stopped for part of every
# period, as a machine short of CPU stops them: every process below the
# command named in STALL_NAMES (default: the desktop program and its daemon,
# `tarnwick` and `tarnwick_d`) gets SIGSTOP for STOP_MS of every PERIOD_MS,
# then SIGCONT, all at once.
# Run by hand (never part of ctest), to show that the key gestures hold up:
#   STOP_MS=300 PERIOD_MS=500 bench/stall_desktop.sh build/tests/tests_tests --gtest_filter=...
# The command's exit status is the script's.
set -uo pipefail
stop_ms=${STOP_MS:-300}
period_ms=${PERIOD_MS:-500}
names=" ${STALL_NAMES:-tarnwick tarnwick_d} "
"$@" &
root=$!

descendants() {
  local p c
  for p in "$@"; do
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      echo "$c"
      descendants "$c"
    done
  done
}
targets() {
  local p
  for p in $(descendants "$root"); do
    [[ "$names" == *" $(cat /proc/"$p"/comm 2>/dev/null) "* ]] && echo "$p"
  done
}
stopped=()
resume() { [ ${#stopped[@]} -gt 0 ] && kill -CONT "${stopped[@]}" 2>/dev/null; stopped=(); }
trap 'resume; kill "$root" 2>/dev/null' INT TERM
trap resume EXIT
stop_s=$(printf '0.%03d' "$stop_ms")
run_s=$(printf '0.%03d' $((period_ms - stop_ms)))
stops=0
while kill -0 "$root" 2>/dev/null; do
  mapfile -t stopped < <(targets)
  if [ ${#stopped[@]} -gt 0 ]; then
    kill -STOP "${stopped[@]}" 2>/dev/null
    stops=$((stops + 1))
    sleep "$stop_s"
    resume
  fi
  sleep "$run_s"
done
wait "$root"
rc=$?
echo "stall_desktop: ${stops} stops of ${stop_ms} ms every ${period_ms} ms; exit ${rc}" >&2
exit $rc
