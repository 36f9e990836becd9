#!/usr/bin/env bash
# First-load JavaScript of the settings window: builds the front-end, loads
# /settings in headless chromium with the stand-in host, and sums the script
# files the page fetched, raw and compressed (gzip -9, brotli 11).
# Goal: under 250 KB compressed. Run by hand: bash bench/frontend_bundle_size.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/frontend"
[ -d node_modules ] || { echo "run scripts/setup first" >&2; exit 1; }
npm run --silent build >/dev/null
node "$root/bench/frontend_bundle_size.mjs" "${1:-/settings}"
