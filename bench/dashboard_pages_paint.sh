#!/usr/bin/env bash
# First paint of each dashboard page as the user waits for it: the real
# desktop program (its WebKitGTK page process) with the real daemon on the
# store of 100,000 snapshots that memory_pages_bench builds (a month of
# chronicles, 1,000 wiki pages, 40 to-dos). For every page of the sidebar,
# each round clicks "Privacy" and then the page's sidebar button (through the
# accessibility bus, as the end-to-end tests do) and reads the time the page
# itself wrote to the program's log: from the click's navigation to the
# frame drawn once its code is in place and every command it sent since has
# been answered by the program and the daemon (frontend pagepaint.js; under
# TARNWICK_E2E only). Goal: under 200 ms. Run by hand, never part of ctest:
#   bash bench/dashboard_pages_paint.sh [build dir] [rounds]   (default: build, 20;
#   below 20 rounds the p95 is the worst)
# PAGES="memorymap wiki" limits the pages (identifiers of pages.js); SHOT=x.png
# keeps a screenshot of the last one.
# Runs in a private session: Xvfb, openbox, a session bus, a temporary HOME.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rounds="${2:-20}"
program="$build/gui/tarnwick"
[ -x "$program" ] || { echo "no $program; build first"; exit 1; }

# The store (made once, kept in the build folder), and the daemon's half of
# the memory pages on it for comparison.
. "$root/bench/bench_home.sh"
memory_pages_store "$build"

work="$(mktemp -d)"
pids=()
cleanup() {
  exec {drv_in}>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${KEEP_LOG:-}" ] || cp "$work/program.log" "$KEEP_LOG" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/x_session.sh"
# A user past onboarding whose own model endpoint stands in for a session
# (nothing answers at it: no page's first paint asks the model). The home
# comes first: the session bus and what it starts write into it.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/.tarnwick" "$HOME/.local/share/com.velto.tarnwick" && chmod 700 "$XDG_RUNTIME_DIR"
start_x_session
write_bench_settings "$store"
write_own_endpoint
write_onboarded

# A returning user's GStreamer plugin registry (in ~/.cache): building it is
# what the very first use of sound on a machine costs, and would land on the
# first visit of the dictation page.
/usr/bin/python3 -c 'import gi; gi.require_version("Gst", "1.0"); from gi.repository import Gst; Gst.init(None)' \
  2>/dev/null || echo "(no GStreamer registry made beforehand)" >&2

log="$work/program.log"
TARNWICK_E2E=1 TARNWICK_LOG=info "$program" >"$log" 2>&1 & app=$!; pids+=($app)
coproc DRV { /usr/bin/python3 "$root/tests/gui_e2e_driver.py" serve; }
pids+=($DRV_PID)
drv_in=${DRV[1]}
# Asks the driver once; true when it did it. The answer's text is in $answer.
answer=""
drive() {
  printf '%s\n' "$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@")" >&"$drv_in"
  read -r answer <&"${DRV[0]}"
  [[ "$answer" == '{"rc": 0'* ]]
}
# The sidebar button of a page: its title, with the feature tour's mark
# after it on the day's page.
declare -A buttons=()
button_of() {
  [ -z "${buttons[$1]:-}" ] || { echo "${buttons[$1]}"; return; }
  drive a11y-names || return 1
  /usr/bin/python3 -c '
import json, sys
names = json.loads(json.loads(sys.argv[1])["out"])
want = sys.argv[2]
buttons = [n for n, r in names if r == "push button"]
marked = [n for n in buttons if n.startswith(want + " ") and "feature" in n]
print(want if want in buttons or not marked else marked[0])' "$answer" "$1"
}
# Waits until `what` holds, at most `secs` seconds.
until_true() {
  local secs=$1; shift
  local t0=$SECONDS
  until "$@"; do
    [ $((SECONDS - t0)) -lt "$secs" ] || return 1
    sleep 0.1
  done
}
# The figures the page `$1` wrote after line `$2` of the program's figures.
figures_of() { grep "\[page-paint\]" "$log" | tail -n +"$(($2 + 1))" | grep "\[page-paint\] $1 " || true; }
# Whether page `$1` wrote a figure after line `$2`; read anew at every call.
has_figure() { [ -n "$(figures_of "$1" "$2")" ]; }
paints() { grep -c "\[page-paint\]" "$log" || true; }
# Clicks the sidebar button of page `$1` (title `$2`); $figure and $answered
# are the page's figures once they are logged.
figure="" answered=""
visit() {
  local id=$1 title=$2 before name line try
  before=$(paints)
  for try in 1 2 3; do
    [ -n "${buttons[$title]:-}" ] || buttons[$title]=$(button_of "$title")
    name=${buttons[$title]}
    drive a11y-click "$name" "push button" || true
    # A press the page never saw is pressed again; the tour's mark goes once
    # its page was visited, so the name is read again.
    ! until_true 10 has_figure "$id" "$before" || break
    unset "buttons[$title]"
    [ "$try" -lt 3 ] || { echo "$title wrote no figure" >&2; return 1; }
  done
  # "<page> <ms> ms (answered by <ms> ms)": both times, of the first press.
  line=$(figures_of "$id" "$before" | head -n 1)
  figure=$(sed -E 's/.*\[page-paint\] [a-z]+ ([0-9.]+) ms.*/\1/' <<<"$line")
  answered=$(sed -E 's/.*answered by ([0-9.]+) ms.*/\1/' <<<"$line")
}

until_true 120 grep -q "tarnwick .* started" "$log" || { cat "$log"; exit 1; }
until_true 120 drive tray-click Dashboard || { echo "no Dashboard in the tray"; exit 1; }
until_true 60 drive a11y-click Home "push button" || { echo "the dashboard did not show"; exit 1; }

declare -A titles=(
  [home]="Home" [timeline]="Timeline" [aquarium]="Aquarium" [rewrite]="Inline rewrite" [editmode]="Edit mode"
  [dictation]="Voice dictation" [mcp]="MCP" [reminders]="Reminders" [wiki]="Wiki" [writingstyle]="Writing style"
  [memorymap]="Memory map" [identity]="About you" [memory]="Import memory" [account]="Account"
  [exclusions]="Ignore list" [referrals]="Refer a friend" [tutorials]="Tutorials" [bugreport]="Report a bug"
  [releasenotes]="What's new" [community]="Community"
)
order="home timeline aquarium rewrite editmode dictation mcp reminders wiki writingstyle memorymap identity memory account exclusions referrals tutorials bugreport releasenotes community"
echo "page first paint in the program, $rounds rounds, store of 100,000 snapshots"
echo "  (median / p95 / worst ms; first: the page's first visit, which loads its code (home's was at the start); answered: median ms"
echo "   to the frame where every answer was in)"
printf '  %-13s %7s %7s %7s   %7s %9s\n' page median p95 worst first answered
for id in ${PAGES:-$order}; do
  figures=() answers=()
  for _ in $(seq 1 "$rounds"); do
    visit privacy Privacy || { echo "  $id: Privacy not measured"; continue 2; }
    visit "$id" "${titles[$id]}" || { echo "  $id: not measured"; continue 2; }
    [[ "$figure" =~ ^[0-9.]+$ ]] || { echo "  $id: $figure"; continue 2; }
    figures+=("$figure")
    answers+=("$answered")
  done
  sorted=($(printf '%s\n' "${figures[@]}" | sort -g))
  n=${#sorted[@]}
  p95=$(( (n * 95 + 99) / 100 - 1 ))
  answered_sorted=($(printf '%s\n' "${answers[@]}" | sort -g))
  printf '  %-13s %7s %7s %7s   %7s %9s\n' "$id" "${sorted[$((n / 2))]}" "${sorted[$p95]}" "${sorted[$((n - 1))]}" \
    "${figures[0]}" "${answered_sorted[$((n / 2))]}"
done
echo "load $(cut -d' ' -f1 /proc/loadavg)"
# SHOT=file.png: the screen after the last page, to look at.
[ -z "${SHOT:-}" ] || import -window root "$SHOT"
kill -INT "$app"; wait "$app" 2>/dev/null || true
