#!/usr/bin/env bash
# The status window's figures on a desktop of its own (Xvfb, openbox, trayer):
#  - the loop's lateness while the window redraws (bench_ui_loop);
#  - from the program's start to its window shown, and to the first green
#    tray icon, on the virtual camera, over RUNS starts.
#
#   bench/ui/bench_ui.sh BIN_DIR [RUNS] [LOOP_SECONDS]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BIN="$(cd "$1" && pwd)"
RUNS="${2:-5}"
LOOP_SECONDS="${3:-20}"
source "$HERE/../../scripts/virtual_desktop.sh"
WORK="$(mktemp -d)"
trap 'desktop_stop; rm -rf "$WORK"' EXIT
desktop_start

"$BIN/bench_ui_loop" "$LOOP_SECONDS"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
printf 'connected: true\nserial: VCAM0001\ncamera_height_mm: 1000.0\nnoise: none\nboxes: []\n' \
  >"$WORK/scene.yml"
cp -r "$BIN/assets" "$WORK/"
shown=() green=()
for run in $(seq "$RUNS"); do
  start=$(now_ms)
  # A network namespace of its own (loopback up), so ports 8080 and 7777 are
  # free whatever else runs; exec, so the stop signal reaches the station.
  (cd "$WORK" && ORVA_VCAM_SCENE="$WORK/scene.yml" exec unshare -n -- sh -c \
     'ip link set lo up && exec "$0" -- "$1"' "$BIN/with_virtual_camera" \
     "$BIN/orva_ruler_flow_app" >"$WORK/log" 2>&1) &
  pid=$!
  s=""; g=""
  for _ in $(seq 6000); do
    if [ -z "$s" ] && xdotool search --onlyvisible --name '^ORVA Metric SDK$' >/dev/null 2>&1; then
      s=$(( $(now_ms) - start ))
    fi
    if [ -z "$g" ] && grep -q 'Changing icon to: .*app_icon_green.ico' "$WORK/log"; then
      g=$(( $(now_ms) - start ))
    fi
    [ -n "$s" ] && [ -n "$g" ] && break
    sleep 0.005
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "start $run: window shown ${s:-never} ms, first green tray icon ${g:-never} ms"
  shown+=("${s:-999999}"); green+=("${g:-999999}")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median over $RUNS starts: window shown $(median "${shown[@]}") ms," \
     "first green tray icon $(median "${green[@]}") ms"
