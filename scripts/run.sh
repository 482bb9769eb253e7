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
  station_file="$BIN/test_type.yml"
  entry="SerialPort: \"$device\""
  if [ ! -f "$station_file" ]; then
    printf '%%YAML:1.0\n---\n%s\n' "$entry" > "$station_file"
  elif grep -q '^SerialPort:' "$station_file"; then
    sed -i "s|^SerialPort:.*|$entry|" "$station_file"
  else
    if [ -n "$(tail -c 1 "$station_file")" ]; then echo >> "$station_file"; fi
    printf '%s\n' "$entry" >> "$station_file"
  fi
  echo "run.sh: virtual scale on $device, playing $scale_script"
  cmd=("$BIN/with_virtual_scale" --script "$scale_script" -- "${cmd[@]}")
fi
if [ -x "$BIN/with_virtual_camera" ]; then
  cmd=("$BIN/with_virtual_camera" -- "${cmd[@]}")
fi
if [ -z "${DISPLAY:-}" ]; then
  # No desktop here: give the status window and tray a virtual one.
  cmd=(xvfb-run -a "${cmd[@]}")
fi
exec "${cmd[@]}"
