#!/usr/bin/env bash
# Installs what is missing, builds the optimised station and runs it from its
# station folder on the virtual camera (no real camera needed).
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
if [ -x "$BIN/with_virtual_camera" ]; then
  cmd=("$BIN/with_virtual_camera" -- "${cmd[@]}")
fi
if [ -z "${DISPLAY:-}" ]; then
  # No desktop here: give the status window and tray a virtual one.
  cmd=(xvfb-run -a "${cmd[@]}")
fi
exec "${cmd[@]}"
