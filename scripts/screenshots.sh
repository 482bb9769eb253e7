#!/usr/bin/env bash
# Redraws the screenshots in docs/: the status window at each of its three
# levels, with the tray icon beside it, taken from the real program on the
# virtual camera on a desktop of its own (Xvfb, openbox, trayer).
#
#   scripts/screenshots.sh [BUILD_DIR]      (default: build, as scripts/build.sh makes it)
#
# Runs as root (the virtual camera and the private network need it).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/virtual_desktop.sh"
BIN="$(cd "${1:-$ROOT/build}/bin" && pwd)"
OUT="$ROOT/docs"
WORK="$(mktemp -d)"
trap 'desktop_stop; rm -rf "$WORK"' EXIT

desktop_start

# shot NAME SCENE LOG_LINE [--hold-port 7777]
shot() {
  local name="$1" scene="$2" ready="$3"; shift 3
  local station="$WORK/$name"
  mkdir -p "$station"
  cp -r "$BIN/assets" "$station/"
  printf '%s' "$scene" >"$station/scene.yml"
  # exec: the stop signal below must reach the station, not a shell around it.
  (cd "$station" && ORVA_VCAM_SCENE="$station/scene.yml" \
    exec "$BIN/private_network" "$@" -- "$BIN/with_virtual_camera" -- "$BIN/orva_ruler_flow_app" \
    >"$station/log" 2>&1) &
  local pid=$!
  # The level shows on the page at once and on the tray at its next tick.
  for _ in $(seq 600); do grep -q -- "$ready" "$station/log" && break; sleep 0.1; done
  sleep 0.5
  local window
  window="$(xdotool search --onlyvisible --name '^ORVA Metric SDK$' | head -n1)"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # The window with its title bar, and beside it the notification area.
  import -silent -window root "$station/screen.png"
  convert "$station/screen.png" -crop "${WIDTH}x$((HEIGHT + 24))+${X}+$((Y - 24))" +repage \
    "$station/window.png"
  convert "$station/screen.png" -crop 96x32+1184+0 +repage "$station/tray.png"
  convert -background '#404040' "$station/window.png" -size 16x1 xc:'#404040' "$station/tray.png" \
    -gravity North +append -strip "$OUT/status_$name.png"
  echo "wrote docs/status_$name.png"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

CAMERA=$'connected: true\nserial: VCAM0001\ncamera_height_mm: 1000.0\nnoise: none\nboxes: []\n'
shot error "connected: false" "app_icon_red.ico"
shot operational "$CAMERA" "app_icon_green.ico"
shot degraded "$CAMERA" "app_icon_yellow.ico" --hold-port 7777
