#!/usr/bin/env bash
# The monitor side by side with Debian's prometheus-sql-exporter (installed
# by scripts/install-deps): two identical simulated fleets of N instances,
# the release build polling one, the exporter running the monitor's own
# statements on the monitor's cadence against the other (statements of
# every poll each 10 s, of the big poll each minute, backups each 5
# minutes; see bench/bench_fleet_setup.cpp). After WARMUP seconds both are
# measured over the same MEASURE seconds: CPU and resident memory (largest
# sample). Builds nothing; stops everything it started; ends after at most
# WARMUP + MEASURE + 600 seconds.
#
#   BUILD_DIR=build-release bench/compare_exporter.sh N
#
# Last line: cpu_ratio=... rss_ratio=... (monitor / exporter)
set -euo pipefail
N=${1:?usage: bench/compare_exporter.sh N}
WARMUP=${WARMUP:-150}
MEASURE=${MEASURE:-120}
EXPORTER=${EXPORTER:-/usr/bin/prometheus-sql-exporter}
source "$(dirname "$0")/fleet_lib.sh"
need "$EXPORTER"
bound_run $((WARMUP + MEASURE + 600))

start_fleet fleet "$N"
start_fleet other "$N"
"$BUILD/bench/bench_fleet_setup" exporter "$(head -1 "$TMP/other.ports")" \
  <"$TMP/other.ports" >"$TMP/exporter.yml" 2>"$TMP/exporter-setup.err" ||
  die "exporter set-up failed: $(cat "$TMP/exporter-setup.err")"
start_monitor "$TMP/fleet.ports"
# As Debian's service runs it (/etc/default/prometheus-sql-exporter).
GOGC=40 GOMAXPROCS=4 LOGLEVEL=WARN nice "$EXPORTER" -config.file "$TMP/exporter.yml" \
  -web.listen-address "127.0.0.1:$(free_port)" >"$TMP/exporter.out" 2>&1 &
PIDS+=($!)
EXPORTER_PID=$!
echo "instances=$N monitor_pid=$MONITOR_PID exporter_pid=$EXPORTER_PID warmup_s=$WARMUP measure_s=$MEASURE"
sleep "$WARMUP"
kill -0 "$EXPORTER_PID" 2>/dev/null || die "exporter ended: $(tail -5 "$TMP/exporter.out")"

t0=$(date +%s.%N)
m0=$(cpu_ticks "$MONITOR_PID")
e0=$(cpu_ticks "$EXPORTER_PID")
a0=$(cpu_ticks "$fleet_PID")
b0=$(cpu_ticks "$other_PID")
mrss=0
erss=0
end=$(($(date +%s) + MEASURE))
while (($(date +%s) < end)); do
  r=$(rss_kib "$MONITOR_PID")
  ((r > mrss)) && mrss=$r
  r=$(rss_kib "$EXPORTER_PID")
  ((r > erss)) && erss=$r
  sleep 5
done
t1=$(date +%s.%N)
m1=$(cpu_ticks "$MONITOR_PID")
e1=$(cpu_ticks "$EXPORTER_PID")
a1=$(cpu_ticks "$fleet_PID")
b1=$(cpu_ticks "$other_PID")

pct() { awk -v c="$1" -v hz="$TICK" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.2f", 100 * c / hz / (t1 - t0) }'; }
read -r age missing < <(poll_ages "$N")
errors=$(grep -ci 'error' "$TMP/exporter.out" || true)
echo "monitor cpu_pct=$(pct $((m1 - m0))) rss_kib=$mrss threads=$(threads "$MONITOR_PID") max_poll_age_s=$age unpolled=$missing"
echo "exporter cpu_pct=$(pct $((e1 - e0))) rss_kib=$erss threads=$(threads "$EXPORTER_PID") error_lines=$errors"
# The exporter's most frequent error lines, digits masked.
grep -i 'error' "$TMP/exporter.out" | sed -E 's/[0-9]+/N/g' | cut -c1-240 | sort | uniq -c |
  sort -rn | head -3 | sed 's/^ */exporter_error /' || true
echo "statements_answered monitor_fleet_cpu_pct=$(pct $((a1 - a0))) exporter_fleet_cpu_pct=$(pct $((b1 - b0))) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
awk -v m=$((m1 - m0)) -v e=$((e1 - e0)) -v mr="$mrss" -v er="$erss" \
  'BEGIN { printf "cpu_ratio=%.2f rss_ratio=%.2f\n", (e > 0 ? m / e : 0), (er > 0 ? mr / er : 0) }'
