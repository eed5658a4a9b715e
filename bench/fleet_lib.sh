# Shared by bench/fleet_scale.sh and bench/compare_exporter.sh (sourced).
# Everything runs on loopback from a private temporary folder; every
# process started here is stopped on exit.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-build-release}
[[ "$BUILD" == /* ]] || BUILD="$ROOT/$BUILD"
TICK=$(getconf CLK_TCK)
PIDS=()
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-fleet.XXXXXX")

cleanup() {
  local p
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do
    for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "$*" >&2; exit 1; }

need() { [[ -x "$1" ]] || die "missing $1 (build it first: make release)"; }

# Bounds the whole run: the script ends (and cleans up) after $1 seconds.
# The timer's sleep ends with it: a sleep left behind would keep the
# caller's descriptors (a benchmark lock taken with flock) for the rest of it.
bound_run() {
  local self=$$
  (
    sleep "$1" &
    s=$!
    trap 'kill "$s" 2>/dev/null; exit 0' TERM
    wait "$s" && echo "run time bound of $1 s reached" >&2 && kill -TERM "$self"
  ) &
  PIDS+=($!)
}

# start_fleet NAME N: N simulated instances; their ports go to $TMP/NAME.ports.
start_fleet() {
  local name=$1 n=$2
  need "$BUILD/tools/simsql/simsql"
  nice "$BUILD/tools/simsql/simsql" --port 0 --count "$n" >"$TMP/$name.out" 2>"$TMP/$name.err" &
  PIDS+=($!)
  eval "${name}_PID=$!"
  for _ in $(seq 1200); do
    [[ $(grep -c '^listening ' "$TMP/$name.out" 2>/dev/null) -ge $n ]] && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || die "simsql $name ended: $(tail -3 "$TMP/$name.err")"
    sleep 0.25
  done
  [[ $(grep -c '^listening ' "$TMP/$name.out") -ge $n ]] || die "simsql $name did not start $n instances"
  sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$TMP/$name.out" >"$TMP/$name.ports"
}

# A port nothing listens on, below the ephemeral range: thousands of polling
# connections hold ports of that range, which a listener could not bind.
free_port() {
  local p low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 11000)) || die "ephemeral port range starts too low: $low"
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  die "no free port"
}

# start_monitor PORTS_FILE: the release build polling those instances, from
# a folder of its own, started with a soft descriptor limit of 1,024 (as
# systemd and most shells set it) under the hard limit.
start_monitor() {
  need "$BUILD/src/app/tolvane"
  need "$BUILD/bench/bench_fleet_setup"
  local dir="$TMP/monitor"
  mkdir -p "$dir"
  cp "$BUILD/src/app/tolvane" "$dir/tolvane"
  WEB_PORT=$(free_port)
  "$BUILD/bench/bench_fleet_setup" monitor "$dir" "$WEB_PORT" "${POLL_WORKERS:-0}" <"$1" ||
    die "monitor set-up failed"
  # HISTORY=1: start warm with an hour of history (cache and wait event files).
  if [[ ${HISTORY:-0} != 0 ]]; then
    need "$BUILD/bench/bench_fleet_history"
    "$BUILD/bench/bench_fleet_history" "$dir" "${WAIT_TYPES:-250}" || die "history set-up failed"
  fi
  (cd "$dir" && ulimit -Sn 1024 && exec nice ./tolvane) >"$TMP/monitor.out" 2>&1 &
  PIDS+=($!)
  MONITOR_PID=$!
  # Start-up adds every server before the web site listens.
  local started=$SECONDS
  for _ in $(seq $((${START_WAIT:-900} * 5))); do
    MONITOR_STARTUP_S=$((SECONDS - started))
    (exec 3<>"/dev/tcp/127.0.0.1/$WEB_PORT") 2>/dev/null && return
    kill -0 "$MONITOR_PID" 2>/dev/null ||
      die "monitor ended: $(tail -5 "$TMP/monitor.out"; cat "$dir"/tolvane_*.txt 2>/dev/null)"
    sleep 0.2
  done
  die "monitor web site did not start"
}

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
# CPU ticks of a process's threads summed by thread name: "name ticks" lines.
thread_ticks() {
  cat /proc/"$1"/task/*/stat 2>/dev/null |
    awk '{ name = $0; sub(/^[^(]*\(/, "", name); sub(/\).*$/, "", name)
           rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
           t[name] += f[12] + f[13] }
         END { for (n in t) print n, t[n] }'
}
# thread_cpu FILE0 FILE1 SECONDS: "name=pct ..." from two thread_ticks
# snapshots (threads that ended between them are not counted).
thread_cpu() {
  awk -v hz="$TICK" -v s="$3" 'NR == FNR { a[$1] = $2; next }
    { printf "%s%s=%.1f", sep, $1, 100 * ($2 - a[$1]) / hz / s; sep = " " }
    END { print "" }' "$1" "$2"
}

# The newest poll age of every server, from the monitor's metrics: prints
# "<max age in s> <servers without a poll>".
poll_ages() {
  local now
  now=$(date +%s.%N)
  curl -s --max-time 20 "http://127.0.0.1:$WEB_PORT/metrics" |
    awk -v now="$now" -v n="$1" '
      /^tolvane_server_last_poll_timestamp_seconds\{/ {
        age = now - $NF; if (age > max) max = age; seen++ }
      END { printf "%.1f %d\n", max, n - seen }'
}

# PAGE_LOAD=C: wrk with C connections on the home page (gzip) for $1
# seconds, in the background; page_load_result prints its figures.
start_page_load() {
  [[ ${PAGE_LOAD:-0} != 0 ]] || return 0
  command -v wrk >/dev/null || die "wrk missing"
  wrk -t2 -c"$PAGE_LOAD" -d"$1"s --timeout 30s -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$WEB_PORT/" >"$TMP/wrk.out" 2>&1 &
  PIDS+=($!)
  WRK_PID=$!
}
page_load_result() {
  [[ -n "${WRK_PID:-}" ]] || return 0
  wait "$WRK_PID" || true
  echo "page_load connections=$PAGE_LOAD $(grep -E 'Requests/sec|Non-2xx|Socket errors' "$TMP/wrk.out" | tr -s ' ' | paste -sd' ')"
}

# The monitor's wait replay line ("Waits: Read: ... Used: ... (time)").
replay_result() {
  echo "replay $(grep -rIshom1 'Waits: Read.*' "$TMP/monitor.out" "$TMP/monitor/log" | head -1 || true)"
}
