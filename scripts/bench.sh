#!/usr/bin/env bash
# Builds the optimised station and prints every benchmark's figures. Each
# benchmark is pinned to one core, as the station's budgets are per core.
# Benchmarks that need the camera run under the virtual camera launcher.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$ROOT/scripts/install_deps.sh"
"$ROOT/scripts/build.sh"
BIN="$ROOT/build/bin"
cd "$(mktemp -d)"
for b in bench_host bench_sim_frames ruler_speed_bench ruler_accuracy_bench bench_cycle; do
  if [ -x "$BIN/$b" ]; then
    echo "===== $b"
    if [ "$b" = bench_cycle ]; then
      taskset -c 0 "$BIN/with_virtual_camera" -- "$BIN/$b"
    else
      taskset -c 0 "$BIN/$b"
    fi
  fi
done
