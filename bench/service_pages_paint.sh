#!/usr/bin/env bash
# First paint of the dashboard's settings and service pages (keys, edit
# mode, dictation, aquarium, MCP, reminders, account, referrals, bug report,
# community, release notes, developer flags): builds the front-end and
# measures each page in headless chromium with the stand-in host.
# Goal: under 200 ms each. Run by hand: bash bench/service_pages_paint.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/frontend"
[ -d node_modules ] || { echo "run scripts/setup first" >&2; exit 1; }
npm run --silent build >/dev/null
node "$root/bench/service_pages_paint.mjs"
