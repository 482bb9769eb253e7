#!/usr/bin/env bash
# The station's own endpoints, end to end on the real program: the latency
# of GET /v1/measure on the virtual camera (640 x 400, 3 buffered frames)
# with the virtual scale, and wrk figures (10 connections) for
# /v1/record/count, /v1/system_info and /v1/record with 1,000 and 10,000
# stored records. Runs in a network namespace of its own, so port 8080 is
# free whatever else runs; needs root.
#
#   bench_api_station.sh [MEASUREMENTS] [SECONDS_PER_CASE]   (from the station folder)
set -euo pipefail
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MEASUREMENTS="${1:-100}"
SECONDS_PER_CASE="${2:-10}"
for tool in wrk curl sqlite3 unshare ip; do
  command -v "$tool" >/dev/null || { echo "bench_api_station: $tool is not installed"; exit 1; }
done
source "$BIN/station_launch.sh"
enter_own_network "$0" "$@"
start_station
# The default measuring region is smaller than the demo box: a box reaching
# out of it is retried on every attempt and reported outside the region.
curl -s -o /dev/null -X PUT -H "Content-Type: application/json" \
  -d '{"width": 0.6, "height": 0.6, "type": "measure"}' "$URL/v1/set_roi"

# Measure latency: each request waits for the next frames, measures, stores
# its record and sends Clear before it is answered.
: > "$WORK/measure.ms"
failed=0
for _ in $(seq "$MEASUREMENTS"); do
  # The next box comes long after the last answer. Asked at once, the
  # station would first have to take the Clear sent with that answer (one
  # more frame) and would measure on a single frame instead of three.
  sleep 0.15
  out=$(curl -s -o "$WORK/measure.json" -w '%{http_code} %{time_total}' "$URL/v1/measure")
  if [ "${out%% *}" = 200 ]; then
    awk -v t="${out#* }" 'BEGIN { printf "%.3f\n", t * 1000 }' >> "$WORK/measure.ms"
  else
    failed=$((failed + 1))
  fi
done
sort -n "$WORK/measure.ms" | awk -v failed="$failed" '
  { v[NR] = $1 }
  END {
    if (NR == 0) { print "GET /v1/measure: no measurement succeeded"; exit }
    p50 = v[int((NR - 1) * 0.50) + 1]; p95 = v[int((NR - 1) * 0.95) + 1]
    printf "GET /v1/measure over HTTP, %d measurements (%d failed): p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
      NR, failed, p50, p95, v[NR] }'

to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000; else if (u == "m") n *= 60000000;
    printf "%.0f", n }'
}

seed_records() {  # total wanted
  local have
  have=$(sqlite3 "$WORK/orva_vtm.sqlite" "SELECT count(*) FROM measurements;")
  sqlite3 "$WORK/orva_vtm.sqlite" "
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - $have)
    INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at,
                              device_id, measurement_type, calibration_data, image)
    SELECT 300.0, 200.0, 150.0, 2.5, 0.0, 'SN' || i, '2026-01-01T00:00:00.000', 'VCAM0001',
           'KIOSK', 'measurement_' || i, '' FROM n WHERE $1 > $have;"
}

printf '%-22s %9s %12s %10s\n' "route" "records" "requests/s" "p99 (us)"
for records in 1000 10000; do
  seed_records "$records"
  for path in /v1/record/count /v1/system_info /v1/record; do
    out=$(wrk -t1 -c10 -d"${SECONDS_PER_CASE}s" --latency "$URL$path")
    rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
    p99=$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
      echo "bench_api_station: $path: $(grep 'Non-2xx\|Socket errors' <<<"$out")"
    fi
    printf '%-22s %9s %12s %10s\n' "$path" "$records" "$rps" "$p99"
  done
done
