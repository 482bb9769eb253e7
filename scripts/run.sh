#!/usr/bin/env bash
# Installs what is missing, builds the optimised station and runs it from its
# station folder on the virtual camera and the virtual scale (no camera and
# no scale needed).
#
# ORVA_PREBUILT_STATION=DIR runs the station folder DIR as it is (a build's
# bin/ folder, or a copy of one): no package check and no build. The tests
# run the script this way.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [ -n "${ORVA_PREBUILT_STATION:-}" ]; then
  BIN="$(cd "$ORVA_PREBUILT_STATION" && pwd)"
else
  "$ROOT/scripts/install_deps.sh"
  "$ROOT/scripts/build.sh"
  BIN="$ROOT/build/bin"
fi
cd "$BIN"
# The demo scene: a box on the floor one metre below the camera. A scene of
# your own can be named with ORVA_VCAM_SCENE before running this script.
if [ -z "${ORVA_VCAM_SCENE:-}" ]; then
  export ORVA_VCAM_SCENE="$ROOT/sim/scenes/demo.yml"
fi

cmd=("$BIN/orva_ruler_flow_app")
# The virtual serial line plays the scale: a 2.5 kg parcel
# (virtual_scale_demo.scale in the station folder, which can be edited while
# the station runs and is the user's: it is written only when missing)
# unless ORVA_VSCALE_SCRIPT names a script of your own. The station finds
# the scale through "SerialPort" in its test_type.yml.
# With ORVA_VIRTUAL_LINE=scanner the line plays a hand barcode scanner
# instead (a machine has one serial device node to lend it): it scans what
# virtual_scanner_demo.scan says, and the station finds it through
# "BarcodeScanner".
line_role="${ORVA_VIRTUAL_LINE:-scale}"
if [ "$line_role" != scale ] && [ "$line_role" != scanner ]; then
  echo "run.sh: ORVA_VIRTUAL_LINE is 'scale' or 'scanner', not '$line_role'" >&2
  exit 2
fi
if [ -x "$BIN/with_virtual_scale" ]; then
  source "$ROOT/scripts/station_file.sh"
  if [ "$line_role" = scale ]; then
    if [ ! -e "$BIN/virtual_scale_demo.scale" ]; then
      cp "$ROOT/sim/virtual_scale/demo.scale" "$BIN/virtual_scale_demo.scale"
    fi
    line_script="${ORVA_VSCALE_SCRIPT:-$BIN/virtual_scale_demo.scale}"
    line_key=SerialPort other_key=BarcodeScanner
  else
    if [ ! -e "$BIN/virtual_scanner_demo.scan" ]; then
      cp "$ROOT/sim/virtual_scale/demo.scan" "$BIN/virtual_scanner_demo.scan"
    fi
    line_script="$BIN/virtual_scanner_demo.scan"
    line_key=BarcodeScanner other_key=SerialPort
  fi
  device=$("$BIN/with_virtual_scale" --script "$line_script" -- printenv ORVA_VSCALE_DEVICE)
  point_station_at_port "$BIN/test_type.yml" "$BIN/demo_test_type.yml" "$device" "$line_key"
  unpoint_station_at_port "$BIN/test_type.yml" "$device" "$other_key"
  echo "run.sh: virtual $line_role on $device, playing $line_script"
  cmd=("$BIN/with_virtual_scale" --script "$line_script" -- "${cmd[@]}")
fi
if [ -x "$BIN/with_virtual_camera" ]; then
  cmd=("$BIN/with_virtual_camera" -- "${cmd[@]}")
fi

# What this script started, taken down in reverse order once the station has
# ended (or when the script ends before it starts).
station=""
tee_pid=""
log="$(mktemp)"
cleanup() {
  if [ -n "$station" ] && kill -0 "$station" 2>/dev/null; then
    kill -TERM "$station" 2>/dev/null || true
    wait "$station" 2>/dev/null || true
  fi
  if [ -n "$tee_pid" ]; then wait "$tee_pid" 2>/dev/null || true; fi
  if declare -F desktop_stop >/dev/null; then desktop_stop; fi
  rm -f "$log"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  # No desktop here: give the status window and the tray a virtual one, with
  # a window manager and a notification area. It runs in sessions of its
  # own, so Ctrl-C here reaches the station and not the desktop under it.
  source "$ROOT/scripts/virtual_desktop.sh"
  desktop_start
  echo "run.sh: no display, so the window and the tray are on the virtual desktop $DISPLAY"
fi

# Ctrl-C in this terminal reaches every program of its foreground group: the
# station stops in order by itself (window, servers, camera) as on its tray's
# Exit. A stop asked of this script alone (SIGTERM, or SIGHUP from a closed
# terminal) is passed on. Either way the script waits for the station's end.
# Before the station starts, a stop ends the script.
trap 'if [ -n "$station" ]; then kill -TERM "$station" 2>/dev/null || true; else exit 130; fi' \
  INT TERM HUP

# The station's lines go to the terminal and to a log this script reads to
# learn whether the station's own API server listens: another program
# holding port 8080 would answer the requests as well. The copying tee
# ignores the stop signals, so the station's last lines still come through;
# it ends when the station's output closes.
exec 3> >(trap '' INT TERM HUP; exec tee "$log")
tee_pid=$!
"${cmd[@]}" >&3 2>&3 &
station=$!
exec 3>&-

api_state=""
for _ in $(seq 600); do
  if grep -q '^\[Main\] API server started successfully' "$log"; then
    api_state=listening
    break
  fi
  if grep -q '^\[Main\] ❌ Error starting application: ' "$log"; then
    api_state=failed
    break
  fi
  kill -0 "$station" 2>/dev/null || break
  # A Ctrl-C ends the sleep too; the station's end is waited for below.
  sleep 0.2 || true
done

if [ "$api_state" = listening ]; then
  # The measuring region starts at 15 % of the image each way, smaller than
  # the demo box: widen it so that the first measurement succeeds.
  curl -s -o /dev/null --max-time 10 -X PUT -d '{"width": 0.6, "height": 0.6, "type": "measure"}' \
    http://127.0.0.1:8080/v1/set_roi || true
  # The page from other desks: the first address of this machine, if any.
  lan_address=$(hostname -I 2>/dev/null | awk '{print $1}' || true)
  cat <<EOT

  The station is ready.
    Station page in a browser:        http://127.0.0.1:8080/${lan_address:+  (from other desks: http://$lan_address:8080/)}
    API (station and camera facts):   http://127.0.0.1:8080/v1/system_info
    Camera preview in a browser:      http://127.0.0.1:7777/
    Stored measurements:              http://127.0.0.1:8080/v1/record
  Measure the box in the demo scene (measuring region widened to 60 % x 60 %):
    curl -s http://127.0.0.1:8080/v1/measure

EOT
  if [ "$line_role" = scanner ]; then
    cat <<EOT
  Scan a parcel's barcode for the next measurement:
    printf 'scan "BOX-42"\\npause\\n' > $line_script

EOT
  fi
elif [ "$api_state" = failed ]; then
  # The failure's text without the source location the network library
  # appends in brackets.
  reason=$(grep -m1 '^\[Main\] ❌ Error starting application: ' "$log" |
    sed 's/^\[Main\] ❌ Error starting application: //; s/ \[.*$//')
  holder=""
  if command -v ss >/dev/null; then
    holder=$(ss -Hltnp 'sport = :8080' 2>/dev/null | grep -o 'users:(.*)' | head -n1 || true)
  fi
  message="
  run.sh: THE STATION IS NOT READY: its API server is not listening on port 8080
  ($reason)."
  if [ -n "$holder" ]; then
    message+="
  Port 8080 is held by another program: $holder
  Whatever answers on http://127.0.0.1:8080 now is not this station."
  fi
  message+="
  The station runs on without its API (its window and tray show the fault):
  stop it with Ctrl-C, mend the cause and run this script again.
"
  # One write, so the station's lines do not cut through it.
  printf '%s\n' "$message"
fi

# wait returns early when a trapped signal arrives: then wait again.
while :; do
  status=0
  wait "$station" || status=$?
  kill -0 "$station" 2>/dev/null || break
done
exit "$status"
