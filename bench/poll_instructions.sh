#!/usr/bin/env bash
# Instructions the polls execute, counted by callgrind: bench_poll_cost with
# N in-process simulated instances, C minutes of the real poll mix (one big
# and five small polls per instance) on T polling threads. Unlike CPU time
# the count hardly moves between runs of the same build, so it shows changes
# of a percent or two that the fleet benchmark's noise hides. It includes
# the driver's work and each instance's first login. Builds nothing; ends
# after at most 900 seconds.
#
#   BUILD_DIR=build-release bench/poll_instructions.sh [N=20] [C=6] [T=2]
#
# Last line: poll_instructions=... polls=... instructions_per_poll=...
set -euo pipefail
N=${1:-20}
C=${2:-6}
T=${3:-2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-build-release}
[[ "$BUILD" == /* ]] || BUILD="$ROOT/$BUILD"
BIN="$BUILD/bench/bench_poll_cost"
[[ -x "$BIN" ]] || { echo "missing $BIN (build it first: make release)" >&2; exit 1; }
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
  { echo "valgrind missing" >&2; exit 1; }
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-instr.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

timeout 900 valgrind --tool=callgrind --callgrind-out-file="$TMP/cg" "$BIN" "$N" "$C" "$T" \
  >"$TMP/out" 2>"$TMP/err" || { tail -5 "$TMP/err" >&2; exit 1; }
grep -q "failures=0" "$TMP/out" || { cat "$TMP/out" >&2; echo "polls failed" >&2; exit 1; }
# The inclusive count of the poll entry point: everything a poll runs.
total=$(callgrind_annotate --inclusive=yes "$TMP/cg" |
  awk '!found && /tolvane::newpoll\(tolvane::SqlServerWrapper&, bool\) \[/ { gsub(",", "", $1); print $1; found = 1 }')
[[ -n "$total" ]] || { echo "no poll entry point in the profile" >&2; exit 1; }
polls=$((N * (1 + 6 * C)))  # a quick poll each, then six polls a minute
echo "poll_instructions=$total polls=$polls instructions_per_poll=$((total / polls))"
