# Sourced by the desktop benches: the processes of one tarnwick (itself and
# its web processes, not the daemon) and what they cost: CPU ticks, RSS,
# PSS, and every thread's context switches, from /proc.
hz=$(getconf CLK_TCK)

family() {
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do
    case "$(cat /proc/$c/comm 2>/dev/null)" in tarnwick_d) ;; *) family "$c" ;; esac
  done
}
# Per web process of the family, "pid ticks" of its main thread (the page's
# script, style, layout and canvas drawing).
web_main_ticks() {
  for p in $(family "$1"); do
    case "$(cat /proc/$p/comm 2>/dev/null)" in
      WebKitWebProces*) echo "$p $(awk '{ j = length($0); while (substr($0, j, 1) != ")") j--; split(substr($0, j + 2), f, " "); print f[12] + f[13] }' /proc/$p/task/$p/stat 2>/dev/null || echo 0)" ;;
    esac
  done
}
cpu_ticks() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '{print $14+$15}' /proc/$p/stat 2>/dev/null || echo 0))); done; echo $t; }
rss_kb() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '/VmRSS/{print $2}' /proc/$p/status 2>/dev/null || echo 0))); done; echo $t; }
# Proportional set size: shared library pages counted once across the family.
pss_kb() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0))); done; echo $t; }

# Per process of the family: name, RSS and PSS in MB.
family_table() {
  for p in $(family "$1"); do
    awk -v p="$p" -v c="$(cat /proc/$p/comm 2>/dev/null)" '/^Rss:/{r=$2} /^Pss:/{s=$2}
      END { printf "    %-22s pid %-7s RSS %4d MB  PSS %4d MB\n", c, p, r/1024, s/1024 }' /proc/$p/smaps_rollup 2>/dev/null || true
  done
}
# Every thread of the family, one "tid switches ticks process/thread" line
# each (voluntary and involuntary context switches, user and system clock
# ticks); wakeups() counts the switches between them of every thread alive
# at the second: one born in between counts whole (WebKit starts a thread
# for a run of frames and ends it a few seconds after), one born and gone
# in between is not seen.
switches() {
  for p in $(family "$1"); do
    local pc; pc="$(cat /proc/$p/comm 2>/dev/null)"
    for t in /proc/$p/task/*; do
      { awk -v t="${t##*/}" '/ctxt_switches/{n+=$2} END{printf "%s %d ", t, n+0}' "$t/status" &&
        awk -v pc="$pc" '{ i = index($0, "("); j = length($0); while (substr($0, j, 1) != ")") j--
          name = substr($0, i + 1, j - i - 1); gsub(/ /, "_", name)
          split(substr($0, j + 2), f, " "); print f[12] + f[13], pc "/" name }' "$t/stat"
      } 2>/dev/null || true
    done
  done
}
wakeups() { awk 'NR==FNR { a[$1]=$2; next } { n += $2 - a[$1] } END { print n+0 }' "$1" "$2"; }
# The threads that woke or ran between two snapshots, the busiest first:
# wake-ups a second and CPU milliseconds over the span ("new": born in it).
thread_table() {
  awk -v secs="$3" -v hz="$hz" 'NR==FNR { a[$1]=$2; c[$1]=$3; next }
    { born = !($1 in a); k = ($2 - a[$1]) / secs; ms = ($3 - c[$1]) * 1000 / hz
      if (k >= 0.05 || ms > 0) printf "    %-40s tid %-7s %6.2f wake-ups/s %6d ms CPU%s\n", $4, $1, k, ms, born ? " new" : "" }' "$1" "$2" |
    sort -k4 -g -r
}
