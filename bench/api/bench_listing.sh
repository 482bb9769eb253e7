#!/usr/bin/env bash
# The record listings on the real station program (virtual camera and scale):
# GET /v1/record, a JSON page of GET /v2/measurements (100 records) and the
# CSV of GET /v2/measurements, with 10,000 and 100,000 stored records. For
# each: wrk's requests/s and p99 latency (CONNECTIONS connections at once),
# the station's resident memory before the wrk run and its peak (VmHWM)
# during it, and for one request alone the time to the first byte and to
# the last (curl, median of 5). Runs in a network namespace of its own, so
# port 8080 is free whatever else runs; needs root.
#
#   bench_listing.sh [SECONDS_PER_CASE, default 10] [CONNECTIONS, default 4]   (from the station folder)
set -euo pipefail
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SECONDS_PER_CASE="${1:-10}"
CONNECTIONS="${2:-4}"
for tool in wrk curl sqlite3 unshare ip; do
  command -v "$tool" >/dev/null || { echo "bench_listing: $tool is not installed"; exit 1; }
done
source "$BIN/station_launch.sh"
enter_own_network "$0" "$@"
start_station
PID="$(station_pid)"
# The record file and its table exist once the store has answered.
curl -s -o /dev/null "$URL/v1/record/count"

to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.1f", n }'
}
status_mb() {  # VmRSS or VmHWM of the station, in MB
  awk -v key="$1:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"
}

# Records as the station writes them: a time 1.5 s apart each, an image on
# four in five.
seed_records() {  # total wanted
  local have
  have=$(sqlite3 "$WORK/orva_vtm.sqlite" "SELECT count(*) FROM measurements;")
  sqlite3 "$WORK/orva_vtm.sqlite" "
    WITH RECURSIVE n(i) AS (SELECT $have + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
    INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at,
                              device_id, measurement_type, calibration_data, image, station_id)
    SELECT 299.95379638671875, 199.90719604492188, 149.9946746826172, 2.5, 0.0, 'PKG-' || i,
           strftime('%Y-%m-%dT%H:%M:%f', 1797400000 + i * 1.5, 'unixepoch'), 'R120M', 'KIOSK',
           'measurement_' || (1797400000000 + i * 1500),
           CASE WHEN i % 5 = 0 THEN NULL ELSE (1797400000000 + i * 1500) || '.jpg' END,
           'VCAM0001' FROM n WHERE $1 > $have;"
}

echo "station $PID, $CONNECTIONS connections, ${SECONDS_PER_CASE} s per case"
printf '%-30s %8s %10s %10s %9s %8s %9s %8s %10s\n' "route" "records" "bytes" "requests/s" \
  "p99 (ms)" "RSS MB" "VmHWM MB" "first ms" "whole ms"
for records in 10000 100000; do
  seed_records "$records"
  for path in "/v1/record" "/v2/measurements" "/v2/measurements?format=csv"; do
    # One request alone: the first byte comes before the store is read to
    # its end.
    first=(); whole=(); bytes=0
    for _ in 1 2 3 4 5; do
      read -r s t bytes < <(curl -s -o /dev/null \
        -w '%{time_starttransfer} %{time_total} %{size_download}\n' "$URL$path")
      first+=("$s"); whole+=("$t")
    done
    first_ms=$(printf '%s\n' "${first[@]}" | sort -g | awk 'NR == 3 { printf "%.1f", $1 * 1000 }')
    whole_ms=$(printf '%s\n' "${whole[@]}" | sort -g | awk 'NR == 3 { printf "%.1f", $1 * 1000 }')

    # The peak is counted from here: writing 5 resets it to the present size.
    echo 5 > "/proc/$PID/clear_refs"
    rss=$(status_mb VmRSS)
    # A listing of 100,000 takes seconds: a window of 10 would hold none.
    seconds=$(( records >= 100000 ? SECONDS_PER_CASE * 4 : SECONDS_PER_CASE ))
    out=$(wrk -t1 -c"$CONNECTIONS" -d"${seconds}s" --timeout 60s --latency "$URL$path")
    hwm=$(status_mb VmHWM)
    rps=$(awk '/^Requests\/sec:/ {printf "%.1f", $2}' <<<"$out")
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
      echo "bench_listing: $path: $(grep 'Non-2xx\|Socket errors' <<<"$out")"
    fi
    printf '%-30s %8s %10s %10s %9s %8s %9s %8s %10s\n' "$path" "$records" "$bytes" "$rps" "$p99" \
      "$rss" "$hwm" "$first_ms" "$whole_ms"
  done
done
