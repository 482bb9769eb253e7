#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the API frame (OPTIONS and the
# "Route not found" answer) against a bare Beast server answering a fixed
# 200, at 1 and 10 keep-alive connections, measured with wrk in one run.
#
#   bench_api.sh [SECONDS_PER_CASE]     (run from the station folder's copy)
set -euo pipefail
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SECONDS_PER_CASE="${1:-10}"
command -v wrk >/dev/null || { echo "bench_api: wrk is not installed"; exit 1; }

# Server and load generator on different cores when there are two.
SERVER_CPU=(); CLIENT_CPU=()
if [ "$(nproc)" -ge 2 ]; then SERVER_CPU=(taskset -c 0); CLIENT_CPU=(taskset -c 1); fi

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

start_server() {
  "${SERVER_CPU[@]}" "$BIN/bench_api_server" "$1" >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$WORK/server.out")
    [ -n "$PORT" ] && return 0
    sleep 0.1
  done
  echo "bench_api: $1 server did not start"; cat "$WORK/server.out"; exit 1
}

stop_server() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
}

# wrk prints latencies as 45.00us / 1.20ms / 1.00s; microseconds here.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000; else if (u == "m") n *= 60000000;
    printf "%.0f", n }'
}

declare -A RPS P50 P99
measure() {  # key connections script path
  local key="$1" conns="$2" script="$3" path="$4" out
  local args=(-t1 -c"$conns" -d"${SECONDS_PER_CASE}s" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  out=$("${CLIENT_CPU[@]}" wrk "${args[@]}" "http://127.0.0.1:$PORT$path")
  RPS[$key]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  P50[$key]=$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  P99[$key]=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  if grep -q "Socket errors" <<<"$out"; then echo "bench_api: $key: $(grep 'Socket errors' <<<"$out")"; fi
}

start_server frame
for c in 1 10; do
  measure "frame_options_$c" "$c" "$BIN/bench_api_options.lua" /anything
  measure "frame_404_$c" "$c" "" /v1/nothing
done
stop_server
start_server bare
for c in 1 10; do measure "bare_200_$c" "$c" "" /; done
stop_server

printf '%-30s %6s %12s %10s %10s %14s\n' "case" "conns" "requests/s" "p50 (us)" "p99 (us)" "vs bare req/s"
for c in 1 10; do
  for case in "frame_options OPTIONS /anything (200)" "frame_404 GET /v1/nothing (404)" "bare_200 bare Beast GET / (200)"; do
    key="${case%% *}_$c"; label="${case#* }"
    ratio=$(awk -v a="${RPS[$key]}" -v b="${RPS[bare_200_$c]}" 'BEGIN { if (b > 0) printf "%.0f %%", 100 * a / b; else print "-" }')
    printf '%-30s %6s %12s %10s %10s %14s\n' "$label" "$c" "${RPS[$key]}" "${P50[$key]}" "${P99[$key]}" "$ratio"
  done
done
