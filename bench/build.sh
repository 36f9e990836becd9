#!/usr/bin/env bash
# Builds benchmark programs into <build dir>/bench/: the build that
# scripts/test runs leaves them out (TARNWICK_BENCH is off by default), so
# this turns the option on in that build folder and builds the programs
# named, or every one of them.
#   bash bench/build.sh [build dir] [program...]   (default: build, all)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=ON >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" -j "${TARNWICK_JOBS:-$(nproc)}" --target "$@"
else
  cmake --build "$build" -j "${TARNWICK_JOBS:-$(nproc)}"
fi
