# Points the station file at a serial port. Sourced by run.sh, not executed.
#
# point_station_at_port STATION_FILE DEMO_FILE DEVICE
#   No station file yet (a first run): the demo settings plus the port, since
#   absent keys would read as 0 and no measuring attempt would be made.
#   Otherwise only "SerialPort" is set; every other key is left as it is.
point_station_at_port() {
  local station_file="$1" demo_file="$2" device="$3"
  local entry="SerialPort: \"$device\""
  if [ ! -f "$station_file" ]; then
    { cat "$demo_file"; printf '%s\n' "$entry"; } > "$station_file"
  elif grep -q '^SerialPort:' "$station_file"; then
    # The device name is the replacement text: sed must see none of it as
    # its own syntax.
    local escaped
    escaped=$(printf '%s' "$entry" | sed 's/[\\|&]/\\&/g')
    sed -i "s|^SerialPort:.*|$escaped|" "$station_file"
  else
    if [ -n "$(tail -c 1 "$station_file")" ]; then echo >> "$station_file"; fi
    printf '%s\n' "$entry" >> "$station_file"
  fi
}
