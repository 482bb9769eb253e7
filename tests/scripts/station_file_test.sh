#!/usr/bin/env bash
# The run script's edit of the station file: a first run gets the demo
# settings, later runs change the port and nothing else.
# usage: station_file_test.sh REPO_ROOT
set -u
source "$1/scripts/station_file.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_file() {  # file expected-content what
  local got
  got=$(cat "$1"; echo x)
  [ "$got" = "$2"x ] || fail "$3: got [$(cat "$1")], want [$2]"
}

printf '%%YAML:1.0\n---\nCameraModel: 1\nMeasureCount: 5\n' > "$dir/demo.yml"

# First run: demo settings plus the port; a second run keeps one port line.
point_station_at_port "$dir/first.yml" "$dir/demo.yml" /dev/ttyS4
expect_file "$dir/first.yml" $'%YAML:1.0\n---\nCameraModel: 1\nMeasureCount: 5\nSerialPort: "/dev/ttyS4"\n' "first run"
point_station_at_port "$dir/first.yml" "$dir/demo.yml" /dev/ttyS5
expect_file "$dir/first.yml" $'%YAML:1.0\n---\nCameraModel: 1\nMeasureCount: 5\nSerialPort: "/dev/ttyS5"\n' "second run"

# An operator's file: only the port changes, in place.
printf 'CameraModel: 3\nSerialPort: "/dev/ttyUSB0"\nHeightThreshold: 9.5\n' > "$dir/own.yml"
point_station_at_port "$dir/own.yml" "$dir/demo.yml" /dev/ttyS2
expect_file "$dir/own.yml" $'CameraModel: 3\nSerialPort: "/dev/ttyS2"\nHeightThreshold: 9.5\n' "own file"

# No port yet and no newline at the end: the last key stays whole.
printf 'CameraModel: 3' > "$dir/cut.yml"
point_station_at_port "$dir/cut.yml" "$dir/demo.yml" /dev/ttyS2
expect_file "$dir/cut.yml" $'CameraModel: 3\nSerialPort: "/dev/ttyS2"\n' "no final newline"

# A device name with characters the editor treats as its own is written as
# it stands.
point_station_at_port "$dir/own.yml" "$dir/demo.yml" '/dev/odd&name|1\2'
expect_file "$dir/own.yml" $'CameraModel: 3\nSerialPort: "/dev/odd&name|1\\2"\nHeightThreshold: 9.5\n' "odd name"

# The line played as a scanner: its own key, and the scale's line for the
# same device taken out; a port of the operator's stays.
printf 'CameraModel: 3\nSerialPort: "/dev/ttyS0"\nHeightThreshold: 9.5\n' > "$dir/line.yml"
point_station_at_port "$dir/line.yml" "$dir/demo.yml" /dev/ttyS0 BarcodeScanner
unpoint_station_at_port "$dir/line.yml" /dev/ttyS0 SerialPort
expect_file "$dir/line.yml" $'CameraModel: 3\nHeightThreshold: 9.5\nBarcodeScanner: "/dev/ttyS0"\n' "scanner"
point_station_at_port "$dir/line.yml" "$dir/demo.yml" /dev/ttyS0
unpoint_station_at_port "$dir/line.yml" /dev/ttyS0 BarcodeScanner
expect_file "$dir/line.yml" $'CameraModel: 3\nHeightThreshold: 9.5\nSerialPort: "/dev/ttyS0"\n' "scale again"
printf 'SerialPort: "/dev/ttyUSB1"\n' > "$dir/real.yml"
unpoint_station_at_port "$dir/real.yml" /dev/ttyS0 SerialPort
expect_file "$dir/real.yml" $'SerialPort: "/dev/ttyUSB1"\n' "operator's port"

[ "$fails" -eq 0 ] && echo "station file ok"
exit "$fails"
