#!/usr/bin/env bash
# Requests per second of the home page (1,000 servers) and of a static file
# under a loopback load. Usage: bench/web_load.sh <build folder>
set -euo pipefail
BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/bench/bench_web_home"
PORT=${PORT:-18143}
DURATION=${DURATION:-10s}
"$BIN" --serve "$PORT" > /dev/null &
PID=$!
trap 'kill $PID 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.2
done
for path in / /static/css/bootstrap.min.css; do
  rps=$(wrk -t2 -c32 -d"$DURATION" "http://127.0.0.1:$PORT$path" | awk '/Requests\/sec/ {print $2}')
  echo "path=$path requests_per_s=$rps"
done
