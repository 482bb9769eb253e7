#!/usr/bin/env bash
# Builds the optimised station and prints every benchmark's figures.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$ROOT/scripts/install_deps.sh"
"$ROOT/scripts/build.sh"
BIN="$ROOT/build/bin"
cd "$(mktemp -d)"
run() {
  local name="$1"; shift
  if [ -x "$BIN/$name" ]; then
    echo "===== $name $*"
    "$@"
  fi
}
# Per-core budgets: pinned to one core.
run bench_host            taskset -c 0 "$BIN/bench_host"
run bench_sim_frames      taskset -c 0 "$BIN/bench_sim_frames" 300
run ruler_speed_bench     taskset -c 0 "$BIN/ruler_speed_bench" 50
run ruler_accuracy_bench  "$BIN/ruler_accuracy_bench"
run bench_cycle_turn      taskset -c 0 "$BIN/bench_cycle_turn" 300
# The whole camera path (driver frame thread, worker, UI loop) as it runs.
run bench_measure_latency "$BIN/with_virtual_camera" -- "$BIN/bench_measure_latency" 50
# The record store on this disk, and frames through the virtual scale's line.
run bench_store           "$BIN/bench_store" 300
# Replication to one PostgreSQL server: 50 stations' shippers, their lag at
# one record every 2 s each, the sustained rate, a 10,000-record backlog.
run bench_central         "$BIN/bench_central" 50 60 20 10000
run bench_scale_latency   "$BIN/with_virtual_scale" --frame-log "$PWD/scale_frames.log" -- "$BIN/bench_scale_latency" 100
run bench_worker_stop     "$BIN/with_virtual_camera" -- "$BIN/bench_worker_stop" 20
# The whole station: measure latency, API beside bare Beast, 720p viewers, 10-minute soak.
run bench_station.sh      "$BIN/bench_station.sh" 600 10 100
# The record listings, streamed: v1, a v2 page and the v2 CSV with 10,000
# and 100,000 records (wrk, memory, first byte).
run bench_listing.sh      "$BIN/bench_listing.sh" 10 4
# The preview stream: the station with 0 to 50 viewers at both camera sizes
# (CPU, frames per viewer, API latency), a minute of a stalled reader and of
# viewer churn; then the plugin's encodes per second in process.
run bench_mjpeg_stream    "$BIN/bench_mjpeg_stream" 10 60
run bench_mjpeg_encodes   "$BIN/with_virtual_camera" -- "$BIN/bench_mjpeg_encodes" 0 10
run bench_mjpeg_encodes   "$BIN/with_virtual_camera" -- "$BIN/bench_mjpeg_encodes" 1 10
# The status window on a desktop of its own: the loop's lateness while it
# redraws, and the time to the window and to the first green tray icon.
run bench_ui_loop         "$ROOT/bench/ui/bench_ui.sh" "$BIN" 5 20
