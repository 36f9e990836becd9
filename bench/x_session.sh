# Sourced by the desktop benches.
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
#
# start_bench_run: a temporary folder `work` for the run and the `pids`
# array; when the script exits, every process in `pids` is ended (an entry
# -N: the process group N) and the folder removed.
start_bench_run() {
  work="$(mktemp -d)"
  pids=()
  trap 'kill -TERM -- "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

# desktop_program [build dir]: the desktop program of the build folder
# (default: the tree's build) as $program, its folder as $build; ends the
# run when it is not built.
desktop_program() {
  build="$(cd "${1:-$bench_dir/../build}" && pwd)"
  program="$build/gui/tarnwick"
  [ -x "$program" ] || { echo "no $program; build first"; exit 1; }
}

# start_desktop_bench [compositor] [screen]: start_bench_run,
# use_private_home (bench_home.sh) and start_x_session in one.
start_desktop_bench() {
  start_bench_run
  use_private_home
  start_x_session "$@"
}

# start_x_session [compositor] [screen]: a private X session on a free
# display (Xvfb with the screen WIDTHxHEIGHT, 1280x800 unless given,
# openbox, xcompmgr when the first argument is 1) and a private
# session bus whose socket lives in $work; what it starts goes into `pids`.
# Exports DISPLAY, NO_COLOR and DBUS_SESSION_BUS_ADDRESS.
start_x_session() {  # [compositor] [screen]
  local n display=""
  for n in $(seq $((300 + RANDOM % 400)) 999); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "no free X display" >&2; return 1; }
  Xvfb "$display" -screen 0 "${2:-1280x800}x24" -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  until [ -e "/tmp/.X11-unix/X${display#:}" ]; do sleep 0.05; done
  export DISPLAY="$display" NO_COLOR=1
  openbox >/dev/null 2>&1 & pids+=($!)
  if [ "${1:-0}" != 0 ]; then xcompmgr >/dev/null 2>&1 & pids+=($!); fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 & pids+=($!)
  until [ -S "$work/bus" ]; do sleep 0.05; done
}

# The driver of the end-to-end tests (tests/gui_e2e_driver.py), started
# before the program so that Python's own start is not counted: drive REQUEST
# sends it one request (a JSON array) and is true when it answered rc 0.
start_driver() {
  coproc DRIVER { exec /usr/bin/python3 "$bench_dir/../tests/gui_e2e_driver.py" serve 2>/dev/null; }
  pids+=($DRIVER_PID)
  drive '["tray-labels"]' || true   # loads the driver's bindings
}
drive() { printf '%s\n' "$1" >&"${DRIVER[1]}"; local answer; read -r -t 30 answer <&"${DRIVER[0]}" || return 1; [[ "$answer" == *'"rc": 0'* ]]; }

# bare_window_setup: the floor the desktop program is measured against, in
# $work: bench/bare_webkit_window.c built with the program's WebKit settings
# (bare), and a static page of about the dashboard's weight (page.html: a
# side bar of buttons, a header, 40 cards of text with the usual styling; no
# script, nothing that moves).
bare_window_setup() {
  cc -O2 -o "$work/bare" "$bench_dir/bare_webkit_window.c" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  {
    echo '<!doctype html><html><head><meta charset="utf-8"><title>bare</title><style>'
    echo 'body{margin:0;font:14px/1.5 sans-serif;display:flex;background:#f6f5f2;color:#222}'
    echo 'nav{width:220px;padding:16px;background:#fff;border-right:1px solid #ddd}nav button{display:block;width:100%;margin:4px 0;padding:8px;border:0;border-radius:8px;background:#eee;text-align:left}'
    echo 'main{flex:1;padding:24px;display:grid;grid-template-columns:repeat(3,1fr);gap:16px}'
    echo '.card{background:#fff;border-radius:12px;padding:16px;box-shadow:0 1px 3px rgba(0,0,0,.12);background-image:linear-gradient(#fff,#fafafa)}'
    echo '</style></head><body><nav>'
    for i in $(seq 12); do echo "<button>Page $i</button>"; done
    echo '</nav><main><h1 style="grid-column:1/-1">Good afternoon</h1>'
    for i in $(seq 40); do echo "<div class=card><h3>Item $i</h3><p>Words of a note that the day left behind, a meeting, a page read, a reply written; enough text to wrap over a few lines as the dashboard's cards do.</p></div>"; done
    echo '</main></body></html>'
  } > "$work/page.html"
}

# hide_bare_window: hides the bare window started by start_bare_window (its
# pid in `app`) and waits until the X server has it unmapped; ends the run
# when it stays on the screen, so that no figure of a shown window is
# reported as the hidden one's.
hide_bare_window() {
  kill -HUP "$app"
  local _
  for _ in $(seq 100); do
    [ "$(xwininfo -name 'bare webkit window' 2>/dev/null | awk '/Map State/{print $3}')" = IsViewable ] || return 0
    sleep 0.05
  done
  echo "bare window: still shown 5 s after it was told to hide"; exit 1
}

# start_bare_window: starts the bare window on its page (its pid in `app`)
# and waits for its first paint, the first frame it drew with the page's
# content in it; bare_drawn is then the milliseconds from its process's start
# to that frame, and bare_frame those to the first frame it drew after its
# page loaded (mostly still blank). Gives up after a minute.
start_bare_window() {
  local t0; t0=$(date +%s%3N)
  # Emptied here, not by the start in the background: a start's line of
  # the time before would be read as this one's.
  : >"$work/bare.log"
  "$work/bare" "$work/page.html" "$work/bare-data" >>"$work/bare.log" 2>&1 & app=$!; pids+=($app)
  until grep -q '^painted' "$work/bare.log"; do
    [ $(( $(date +%s%3N) - t0 )) -lt 60000 ] || { echo "bare window: no paint"; cat "$work/bare.log"; exit 1; }
    sleep 0.005
  done
  bare_drawn=$(awk '/^painted/{print $2}' "$work/bare.log")
  bare_frame=$(awk '/^drawn/{print $2}' "$work/bare.log")
}
