# Sourced by the desktop benches.
#
# start_bench_run: a temporary folder `work` for the run and the `pids`
# array; when the script exits, every process in `pids` is ended and the
# folder removed.
start_bench_run() {
  work="$(mktemp -d)"
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

# start_x_session [compositor]: a private X session on a free display (Xvfb
# at 1280x800, openbox, xcompmgr when the first argument is 1) and a private
# session bus whose socket lives in $work; what it starts goes into `pids`.
# Exports DISPLAY, NO_COLOR and DBUS_SESSION_BUS_ADDRESS.
start_x_session() {  # [compositor]
  local n display=""
  for n in $(seq $((300 + RANDOM % 400)) 999); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "no free X display" >&2; return 1; }
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  until [ -e "/tmp/.X11-unix/X${display#:}" ]; do sleep 0.05; done
  export DISPLAY="$display" NO_COLOR=1
  openbox >/dev/null 2>&1 & pids+=($!)
  if [ "${1:-0}" != 0 ]; then xcompmgr >/dev/null 2>&1 & pids+=($!); fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 & pids+=($!)
  until [ -S "$work/bus" ]; do sleep 0.05; done
}
