#!/usr/bin/env bash
# Resident memory of the web site with 1,000 servers (an hour of history
# each) before, during and after a loopback load on the home page, gzip
# accepted. Allocator settings come from the environment of the run
# (MALLOC_ARENA_MAX, or LD_PRELOAD of another allocator to compare).
# Usage: bench/web_memory.sh <build folder>; prints
# rss_kib_idle=… rss_kib_loaded=… rss_kib_after=… rss_kib_per_instance=…
set -euo pipefail
BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bench/bench_web_home"
DURATION=${DURATION:-30}
OUT=$(mktemp -d)
"$BIN" --serve 0 > "$OUT/serve.log" &
PID=$!
trap 'kill $PID 2>/dev/null || true; rm -rf "$OUT"' EXIT
PORT=
for _ in $(seq 100); do
  PORT=$(sed -n 's/^serving on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$OUT/serve.log")
  [ -n "$PORT" ] && break
  sleep 0.2
done
[ -n "$PORT" ] || { echo "bench_web_home did not start" >&2; exit 1; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
sleep 1
idle=$(rss)
wrk -t2 -c32 -d"${DURATION}s" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$PORT/" \
  > "$OUT/wrk.log" &
WRK=$!
peak=0
for _ in $(seq "$DURATION"); do
  sleep 1
  r=$(rss)
  [ "$r" -gt "$peak" ] && peak=$r
done
wait $WRK || true
rps=$(awk '/Requests\/sec/ {print $2}' "$OUT/wrk.log")
sleep 20  # past the next 15-second release of free memory
after=$(rss)
echo "requests_per_s=$rps"
echo "rss_kib_idle=$idle rss_kib_loaded=$peak rss_kib_after=$after rss_kib_per_instance=$((after / 1000))"
