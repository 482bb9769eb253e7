#!/usr/bin/env bash
# The whole station in one run, each figure from the benchmark that owns it:
#   1. GET /v1/measure over HTTP at 640 x 400 (p50/p95/max of MEASUREMENTS),
#      and wrk on the station's record and info routes;
#   2. the API frame's cheap routes beside a bare Beast server under wrk;
#   3. station CPU with 0, 10 and 20 preview viewers at 1280 x 720, and the
#      API's p99 with 20 viewers;
#   4. the soak: resident memory and descriptors over SOAK_SECONDS.
#
#   bench_station.sh [SOAK_SECONDS, default 600] [SECONDS_PER_CASE, default 10] [MEASUREMENTS, default 100]
#
# Run from the station folder of an optimised build, as root.
set -euo pipefail
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SOAK_SECONDS="${1:-600}"
SECONDS_PER_CASE="${2:-10}"
MEASUREMENTS="${3:-100}"

echo "== measure latency over HTTP (640 x 400) and the station's routes"
"$BIN/bench_api_station.sh" "$MEASUREMENTS" "$SECONDS_PER_CASE"
echo "== API frame beside a bare Beast server"
"$BIN/bench_api.sh" "$SECONDS_PER_CASE"
echo "== preview viewers at 1280 x 720: station CPU, API latency with 20 viewers"
"$BIN/bench_mjpeg_stream" "$SECONDS_PER_CASE" 0 0,10,20 720p
echo "== soak of $SOAK_SECONDS s: a measurement every 2 s, 5 viewers, the record listing every 10 s"
"$BIN/bench_station_soak.sh" "$SOAK_SECONDS"
