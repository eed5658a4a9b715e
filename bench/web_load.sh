#!/usr/bin/env bash
# Requests per second of the home page (1,000 servers) and of a static file
# under a loopback load, with gzip accepted as browsers do.
# Usage: bench/web_load.sh <build folder>
set -euo pipefail
BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bench/bench_web_home"
DURATION=${DURATION:-10s}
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
for path in / /static/css/bootstrap.min.css; do
  rps=$(wrk -t2 -c32 -d"$DURATION" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$PORT$path" |
    awk '/Requests\/sec/ {print $2}')
  echo "path=$path requests_per_s=$rps"
done
