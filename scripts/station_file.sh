# Points the station file at a serial port. Sourced by run.sh, not executed.
#
# point_station_at_port STATION_FILE DEMO_FILE DEVICE [KEY]
#   Sets KEY ("SerialPort" when not given: the scale's port; "BarcodeScanner"
#   names the scanner's) to DEVICE.
#   No station file yet (a first run): the demo settings plus the port, since
#   absent keys would read as 0 and no measuring attempt would be made.
#   Otherwise only KEY is set; every other key is left as it is.
point_station_at_port() {
  local station_file="$1" demo_file="$2" device="$3" key="${4:-SerialPort}"
  local entry="$key: \"$device\""
  if [ ! -f "$station_file" ]; then
    { cat "$demo_file"; printf '%s\n' "$entry"; } > "$station_file"
  elif grep -q "^$key:" "$station_file"; then
    # The device name is the replacement text: sed must see none of it as
    # its own syntax.
    local escaped
    escaped=$(printf '%s' "$entry" | sed 's/[\\|&]/\\&/g')
    sed -i "s|^$key:.*|$escaped|" "$station_file"
  else
    if [ -n "$(tail -c 1 "$station_file")" ]; then echo >> "$station_file"; fi
    printf '%s\n' "$entry" >> "$station_file"
  fi
}

# unpoint_station_at_port STATION_FILE DEVICE KEY
#   Removes the line this script would have written for KEY and DEVICE (the
#   one virtual line plays either the scale or the scanner); a KEY naming
#   another port is the operator's and stays.
unpoint_station_at_port() {
  local station_file="$1" device="$2" key="$3"
  [ -f "$station_file" ] || return 0
  local entry="$key: \"$device\""
  if grep -qxF -- "$entry" "$station_file"; then
    local kept
    kept=$(grep -vxF -- "$entry" "$station_file"; echo x)
    printf '%s' "${kept%x}" > "$station_file"
  fi
}
