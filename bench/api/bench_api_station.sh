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
if [ -z "${ORVA_BENCH_OWN_NET:-}" ]; then
  exec env ORVA_BENCH_OWN_NET=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

WORK="$(mktemp -d)"
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for f in orva_ruler_flow_app liborva_host.so liborva_ruler_flow_plugin.so libORVA3DRuler.so; do
  cp "$BIN/$f" "$WORK/"
done
cat > "$WORK/test_type.yml" <<'YML'
%YAML:1.0
---
CameraModel: 1
ImageBufferCount: 3
MeasureCount: 5
DepthDistanceFilter: 0.08
LenghtThreshold: 12.0
WidthThreshold: 12.0
HeightThreshold: 12.0
SerialPort: "/dev/ttyS0"
YML
cat > "$WORK/scene.yml" <<'YML'
serial: VCAM0001
camera_height_mm: 1000.0
noise: realistic
seed: 1
boxes:
  - size_mm: [300.0, 200.0, 150.0]
    center_mm: [0.0, 0.0]
    yaw_deg: 20.0
YML
echo "weight 2.50" > "$WORK/scale.scale"

# exec: the launcher itself is the process stopped at the end, and it
# passes the signal on to the station.
(cd "$WORK" && exec env QT_QPA_PLATFORM=offscreen ORVA_VCAM_SCENE="$WORK/scene.yml" \
  "$BIN/with_virtual_camera" -- "$BIN/with_virtual_scale" --device /dev/ttyS0 \
  --script "$WORK/scale.scale" -- "$WORK/orva_ruler_flow_app" >"$WORK/app.log" 2>&1) &
APP_PID=$!
for _ in $(seq 600); do
  grep -q "\[RulerMain\] Camera info set successfully" "$WORK/app.log" 2>/dev/null &&
    grep -q "\[Main\] API server started successfully" "$WORK/app.log" && break
  sleep 0.1
done
grep -q "\[Main\] API server started successfully" "$WORK/app.log" ||
  { echo "bench_api_station: the station did not start"; tail -20 "$WORK/app.log"; exit 1; }
URL=http://127.0.0.1:8080

# Measure latency: each request waits for the next frames, measures, stores
# its record and sends Clear before it is answered.
: > "$WORK/measure.ms"
failed=0
for _ in $(seq "$MEASUREMENTS"); do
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
