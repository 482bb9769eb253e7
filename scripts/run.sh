#!/usr/bin/env bash
# Installs what is missing, builds the optimised station and runs it from its
# station folder on the virtual camera and the virtual scale (no camera and
# no scale needed).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$ROOT/scripts/install_deps.sh"
"$ROOT/scripts/build.sh"

BIN="$ROOT/build/bin"
cd "$BIN"
# The demo scene: a box on the floor one metre below the camera. A scene of
# your own can be named with ORVA_VCAM_SCENE before running this script.
if [ -z "${ORVA_VCAM_SCENE:-}" ]; then
  export ORVA_VCAM_SCENE="$ROOT/sim/scenes/demo.yml"
fi

cmd=("$BIN/orva_ruler_flow_app")
# The virtual scale plays a script: a 2.5 kg parcel (virtual_scale_demo.scale
# in the station folder, which can be edited while the station runs) unless
# ORVA_VSCALE_SCRIPT names a script of your own. The station finds the scale
# through "SerialPort" in its test_type.yml.
if [ -x "$BIN/with_virtual_scale" ]; then
  scale_script="${ORVA_VSCALE_SCRIPT:-$BIN/virtual_scale_demo.scale}"
  device=$("$BIN/with_virtual_scale" --script "$scale_script" -- printenv ORVA_VSCALE_DEVICE)
  source "$ROOT/scripts/station_file.sh"
  point_station_at_port "$BIN/test_type.yml" "$BIN/demo_test_type.yml" "$device"
  echo "run.sh: virtual scale on $device, playing $scale_script"
  cmd=("$BIN/with_virtual_scale" --script "$scale_script" -- "${cmd[@]}")
fi
if [ -x "$BIN/with_virtual_camera" ]; then
  cmd=("$BIN/with_virtual_camera" -- "${cmd[@]}")
fi
if [ -z "${DISPLAY:-}" ]; then
  # No desktop here: give the status window and the tray a virtual one, with
  # a window manager and a notification area.
  source "$ROOT/scripts/virtual_desktop.sh"
  desktop_start
  trap desktop_stop EXIT
  echo "run.sh: no display, so the window and the tray are on the virtual desktop $DISPLAY"
fi

# The station runs as a child so that the addresses can be printed once it
# answers; a stop signal to this script is passed on, and the station ends in
# order (window, servers, camera) as it does on its tray's Exit.
"${cmd[@]}" &
station=$!
trap 'kill -TERM "$station" 2>/dev/null || true' INT TERM
for _ in $(seq 600); do
  if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/v1/record/count; then
    # The measuring region starts at 15 % of the image each way, smaller
    # than the demo box: widen it so that the first measurement succeeds.
    curl -s -o /dev/null -X PUT -d '{"width": 0.6, "height": 0.6, "type": "measure"}' \
      http://127.0.0.1:8080/v1/set_roi || true
    cat <<EOT

  The station is ready.
    API (station and camera facts):   http://127.0.0.1:8080/v1/system_info
    Camera preview in a browser:      http://127.0.0.1:7777/
    Stored measurements:              http://127.0.0.1:8080/v1/record
  Measure the box in the demo scene (measuring region widened to 60 % x 60 %):
    curl -s http://127.0.0.1:8080/v1/measure

EOT
    break
  fi
  kill -0 "$station" 2>/dev/null || break
  sleep 0.2
done
# wait returns early when a trapped signal arrives: then wait again.
while :; do
  status=0
  wait "$station" || status=$?
  kill -0 "$station" 2>/dev/null || break
done
exit "$status"
