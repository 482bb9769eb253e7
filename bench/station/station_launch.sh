# Sourced by the station benchmarks: the real station program in a folder of
# its own on the virtual camera (640 x 400, one 300 x 200 x 150 mm box) and
# the virtual scale (2.5 kg), the measuring region widened to hold the box,
# in a network namespace of its own so port 8080 is free whatever else runs.
# Needs root.
#
#   source station_launch.sh        (BIN: the station folder of the build)
#   enter_own_network "$0" "$@"     (re-runs the calling script inside one)
#   start_station                   (sets WORK, APP_PID, URL; stops it on exit)
#   station_pid                     (the program's own pid, below both launchers)

enter_own_network() {
  if [ -z "${ORVA_BENCH_OWN_NET:-}" ]; then
    exec env ORVA_BENCH_OWN_NET=1 unshare -n -- "$@"
  fi
  ip link set lo up
}

WORK=""
APP_PID=""
URL=http://127.0.0.1:8080
stop_station() {
  if [ -n "$APP_PID" ]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  APP_PID=""
  if [ -n "$WORK" ]; then rm -rf "$WORK"; fi
}

start_station() {
  WORK="$(mktemp -d)"
  trap stop_station EXIT
  for f in orva_ruler_flow_app liborva_host.so liborva_ruler_flow_plugin.so libORVA3DRuler.so; do
    cp "$BIN/$f" "$WORK/"
  done
  { cat "$BIN/demo_test_type.yml"; echo 'SerialPort: "/dev/ttyS0"'; } > "$WORK/test_type.yml"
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
    { echo "$(basename "$0"): the station did not start"; tail -20 "$WORK/app.log"; exit 1; }
  # The box is larger than the default measuring region: without this every
  # measurement would be an answered but rejected one (InROI 0, no image).
  curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' \
    -d '{"width": 0.6, "height": 0.6, "type": "measure"}' "$URL/v1/set_roi"
}

# The virtual scale's launcher forks the program; it is the process running
# the copy in this run's folder.
station_pid() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = "$WORK/orva_ruler_flow_app" ]; then
      exe="${exe#/proc/}"; echo "${exe%/exe}"; return 0
    fi
  done
  return 1
}
