#!/usr/bin/env bash
# The monitor at fleet scale: N simulated instances (one simsql process)
# polled by the release build, started with a soft descriptor limit of
# 1,024. Waits past two big polls (WARMUP seconds), then measures over
# MEASURE seconds the monitor's CPU (% of one core), resident memory per
# instance, threads, descriptors, and the newest poll age of every server,
# sampled every SAMPLE seconds from its metrics (so that a server that
# misses its 10-s cycle shows). Builds nothing; stops everything it started;
# ends after at most WARMUP + MEASURE + 600 seconds.
#
#   BUILD_DIR=build-release bench/fleet_scale.sh N
#
# HISTORY=1 starts the monitor warm with an hour of history for every
# server; PAGE_LOAD=C puts wrk with C connections on the home page through
# the measurement.
#
# Last line: cpu_pct=... rss_kib_per_instance=... max_poll_age_s=...
set -euo pipefail
N=${1:?usage: bench/fleet_scale.sh N}
WARMUP=${WARMUP:-150}
MEASURE=${MEASURE:-120}
SAMPLE=${SAMPLE:-10}
source "$(dirname "$0")/fleet_lib.sh"
bound_run $((WARMUP + MEASURE + 600))

start_fleet fleet "$N"
start_monitor "$TMP/fleet.ports"
echo "instances=$N monitor_pid=$MONITOR_PID startup_s=$MONITOR_STARTUP_S poll_workers=${POLL_WORKERS:-0} warmup_s=$WARMUP measure_s=$MEASURE"
sleep "$WARMUP"
replay_result

t0=$(date +%s.%N)
c0=$(cpu_ticks "$MONITOR_PID")
thread_ticks "$MONITOR_PID" >"$TMP/threads0"
s0=$(cpu_ticks "$fleet_PID")
max_age=0
max_rss=0
max_threads=0
max_fds=0
unpolled=0
samples=0
end=$(($(date +%s) + MEASURE))
start_page_load "$MEASURE"
while (($(date +%s) < end)); do
  read -r age missing < <(poll_ages "$N")
  rss=$(rss_kib "$MONITOR_PID")
  th=$(threads "$MONITOR_PID")
  fd=$(fds "$MONITOR_PID")
  echo "sample age_max_s=$age unpolled=$missing rss_kib=$rss threads=$th fds=$fd"
  max_age=$(awk -v a="$age" -v b="$max_age" 'BEGIN { print (a > b ? a : b) }')
  ((missing > unpolled)) && unpolled=$missing
  ((rss > max_rss)) && max_rss=$rss
  ((th > max_threads)) && max_threads=$th
  ((fd > max_fds)) && max_fds=$fd
  samples=$((samples + 1))
  sleep "$SAMPLE"
done
t1=$(date +%s.%N)
c1=$(cpu_ticks "$MONITOR_PID")
thread_ticks "$MONITOR_PID" >"$TMP/threads1"
s1=$(cpu_ticks "$fleet_PID")
page_load_result

# The service logs to files in its folder; -I skips the program's own copy.
# (-s, || true: files the monitor replaces meanwhile may vanish under grep.)
fd_errors=$({ grep -rIis 'too many open files' "$TMP/monitor.out" "$TMP/monitor" || true; } | wc -l)
limit_line=$(grep -rIshom1 'open file limit.*' "$TMP/monitor.out" "$TMP/monitor" | head -1 || true)
cpu_pct=$(awk -v c=$((c1 - c0)) -v hz="$TICK" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "%.1f", 100 * c / hz / (t1 - t0) }')
sim_pct=$(awk -v c=$((s1 - s0)) -v hz="$TICK" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "%.1f", 100 * c / hz / (t1 - t0) }')
rss_per=$(awk -v r="$max_rss" -v n="$N" 'BEGIN { printf "%.1f", r / n }')
echo "samples=$samples max_rss_kib=$max_rss max_threads=$max_threads max_fds=$max_fds" \
  "servers_never_polled=$unpolled descriptor_errors=$fd_errors" \
  "limit_log=\"$limit_line\" simsql_cpu_pct=$sim_pct load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo "thread_cpu_pct $(thread_cpu "$TMP/threads0" "$TMP/threads1" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")"
echo "cpu_pct=$cpu_pct rss_kib_per_instance=$rss_per max_poll_age_s=$max_age"
