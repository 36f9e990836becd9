# Sourced by the benches that start the daemon or the desktop program: the
# settings of a bench user in $HOME.
#
# write_bench_settings STORE: a whole settings file (the daemon refuses a
# partial one) on a port of this run's own, so that a run never meets a
# daemon of another run or of a test on the default port; sets $port.
write_bench_settings() {
  local store=$1
  port=$((20000 + RANDOM % 20000))
  mkdir -p "$HOME/.tarnwick"
  cat > "$HOME/.tarnwick/config.toml" <<TOML
db_path = "$store"
identity_path = "$HOME/.tarnwick/identity.txt"
log_dir = "$HOME/.local/share/tarnwick/logs"
flush_interval_ms = 5000
coalesce_window_secs = 300
working_memory_capacity = 2000
enable_vector_search = true
mcp_port = $port
TOML
}

# use_private_home: HOME and XDG_RUNTIME_DIR inside the run's $work.
use_private_home() {
  mkdir -p "$work/home/run" && chmod 700 "$work/home/run"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run"
}

# write_signed_in: the user is signed in (a session that never expires).
write_signed_in() {
  mkdir -p "$HOME/.tarnwick"
  printf '%s' '{"access_token":"a","refresh_token":"r","expires_at":4102444800,"user_id":"u","email":null,"auth_kind":"better_auth"}' \
    > "$HOME/.tarnwick/session.json"
  chmod 600 "$HOME/.tarnwick/session.json"
}

# write_aquarium_flag: the aquarium (the drop) is this user's companion.
write_aquarium_flag() {
  local flags='{"overrides":{},"remote":{"feature-aquarium-redesign":true},"remote_fetched_at":1,"settings":{}}'
  mkdir -p "$HOME/.tarnwick" "$HOME/.local/share/tarnwick"
  echo "$flags" > "$HOME/.tarnwick/flags.json"
  echo "$flags" > "$HOME/.local/share/tarnwick/flags.json"
}

# write_dashboard_user: a user past onboarding and signed in, whose database
# exists, so that the tray offers the dashboard. The database is a whole
# (empty) SQLite file: an empty file is one the daemon repairs, and the
# notice of that repair would stay on the dashboard as a card. Sets $port
# (write_bench_settings).
write_dashboard_user() {
  local store="$HOME/.local/share/tarnwick/tarnwick.db"
  mkdir -p "$HOME/.local/share/tarnwick"
  write_signed_in
  write_onboarded
  /usr/bin/python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA journal_mode=WAL")' "$store"
  write_bench_settings "$store"
}

# write_onboarded: the user is past onboarding.
write_onboarded() {
  mkdir -p "$HOME/.local/share/com.velto.tarnwick"
  printf '%s' '{"record_version":1,"signin":true,"consent":true,"rep":true,"welcome":true}' \
    > "$HOME/.local/share/com.velto.tarnwick/onboarding-state.json"
}

# write_own_endpoint: the user's own model endpoint stands in for a session
# (nothing answers at it).
write_own_endpoint() {
  mkdir -p "$HOME/.tarnwick"
  printf 'base_url = "http://127.0.0.1:9/v1"\napi_key = "k"\nchat_model = "m"\n' > "$HOME/.tarnwick/byok.toml"
  chmod 600 "$HOME/.tarnwick/byok.toml"
}

# memory_pages_store BUILD: the 100,000-snapshot store of the memory pages
# bench (built with its program once, kept in the build folder); sets $store.
memory_pages_store() {
  local build=$1
  bash "$root/bench/build.sh" "$build" memory_pages_bench >&2
  "$build/bench/memory_pages_bench" 100000 >&2
  store="$build/bench-data/memory-pages-100000/.local/share/tarnwick/tarnwick.db"
  [ -f "$store" ] || { echo "no store at $store"; exit 1; }
}
