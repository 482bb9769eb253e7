#!/usr/bin/env bash
# A working day in miniature on the real station (virtual camera 640 x 400,
# virtual scale): a measurement every 2 s, 5 viewers on the preview stream
# and the record listing every 10 s. Prints the program's resident memory
# (VmRSS) and open descriptors (/proc/<pid>/fd) at the start, every minute
# and at the end, once the viewers have left.
#
#   bench_station_soak.sh [SECONDS, default 600]   (from the station folder; needs root)
set -euo pipefail
BIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SECONDS_TOTAL="${1:-600}"
for tool in curl unshare ip; do
  command -v "$tool" >/dev/null || { echo "bench_station_soak: $tool is not installed"; exit 1; }
done
source "$BIN/station_launch.sh"
enter_own_network "$0" "$@"
start_station
PID="$(station_pid)" || { echo "bench_station_soak: the station's process was not found"; exit 1; }

VIEWERS=()
stop_viewers() {
  local v
  for v in "${VIEWERS[@]}"; do kill "$v" 2>/dev/null || true; wait "$v" 2>/dev/null || true; done
  VIEWERS=()
}
trap 'stop_viewers; stop_station' EXIT

rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }
fds() { ls "/proc/$PID/fd" | wc -l; }
now() { date +%s.%N; }

MEASURED=0; FAILED=0; LISTINGS=0; LISTING_FAILED=0
sample() {  # label
  if [ ! -d "/proc/$PID" ]; then
    echo "bench_station_soak: $1: the station has ended"; tail -20 "$WORK/app.log"; exit 1
  fi
  RSS=$(rss_kib); FDS=$(fds)
  printf '%-22s VmRSS %7s KiB  descriptors %4s  measurements %4d (%d failed)  listings %3d (%d failed)\n' \
    "$1" "$RSS" "$FDS" "$MEASURED" "$FAILED" "$LISTINGS" "$LISTING_FAILED"
}

# The first measurement wakes the measuring path, so the start figures are
# those of a warm station.
curl -s -o /dev/null "$URL/v1/measure"
sleep 2
sample "start (no viewers)"
RSS_START=$RSS; FDS_START=$FDS

for _ in 1 2 3 4 5; do
  curl -s -N -o /dev/null "http://127.0.0.1:7777/camera" &
  VIEWERS+=($!)
done

start=$(now)
tick=0
RSS_MINUTE1=""
while :; do
  due=$(awk -v s="$start" -v t="$tick" 'BEGIN { printf "%.3f", s + 2 * t }')
  elapsed=$(awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%d", n - s }')
  if [ "$elapsed" -ge "$SECONDS_TOTAL" ]; then break; fi
  wait_s=$(awk -v d="$due" -v n="$(now)" 'BEGIN { w = d - n; printf "%.3f", (w > 0 ? w : 0) }')
  sleep "$wait_s"
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$URL/v1/measure" || true)
  if [ "$status" = 200 ]; then MEASURED=$((MEASURED + 1)); else FAILED=$((FAILED + 1)); fi
  if [ $((tick % 5)) -eq 0 ]; then
    status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$URL/v1/record" || true)
    if [ "$status" = 200 ]; then LISTINGS=$((LISTINGS + 1)); else LISTING_FAILED=$((LISTING_FAILED + 1)); fi
  fi
  tick=$((tick + 1))
  if [ $((tick % 30)) -eq 0 ]; then
    sample "minute $((tick / 30))"
    if [ -z "$RSS_MINUTE1" ]; then RSS_MINUTE1=$RSS; fi
  fi
done
sample "end (viewers on)"
RSS_END=$RSS
stop_viewers
sleep 3
sample "end (viewers gone)"
FDS_END=$FDS
awk -v s="$RSS_START" -v m="${RSS_MINUTE1:-$RSS_START}" -v e="$RSS_END" -v fs="$FDS_START" -v fe="$FDS_END" \
  -v secs="$SECONDS_TOTAL" 'BEGIN {
    printf "soak %d s: resident memory %+d KiB since the start, %+d KiB after the first minute; ", secs, e - s, e - m
    printf "descriptors %d at the start, %d at the end\n", fs, fe }'
