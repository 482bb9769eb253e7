#!/usr/bin/env bash
# The run script as an operator meets it: started in a terminal of its own
# (script(1) gives it one) without a display, on a copy of the build's
# station folder (ORVA_PREBUILT_STATION, so nothing is built), stopped with
# Ctrl-C typed into that terminal, which sends SIGINT to the terminal's whole
# foreground group as a real terminal does. Each run has a network namespace
# of its own (port 8080 and 7777 are its own) and a process namespace of its
# own, where this script is the first process: whatever the run script
# leaves running is seen here, and goes when this script ends.
#
# usage: run_script_test.sh REPO_ROOT STATION_BIN CASE
#   ctrl-c      the station gets ready; Ctrl-C ends it in order with 0 and
#               nothing is left behind; the demo scale script is written
#               since the folder has none
#   port-taken  another program answers HTTP on port 8080: the script says
#               the station is not ready and why, the station runs on showing
#               the fault, Ctrl-C still ends it in order; the folder's own,
#               edited scale script is played and kept
#   hang-up     the terminal goes away under the ready station: everything
#               started on it ends by itself, the database closed in order
#   scanner     the virtual line plays a barcode scanner: a scan written to
#               its script names the next measurement's record
set -u
ROOT="$1" BIN="$2" CASE="$3"
if [ -z "${RUN_SCRIPT_TEST_INSIDE:-}" ]; then
  exec "$BIN/private_network" -- /usr/bin/unshare --pid --fork --mount-proc -- \
    /usr/bin/env RUN_SCRIPT_TEST_INSIDE=1 /bin/bash "$0" "$@"
fi

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/terminal"

# The station folder: the program and its libraries copied (the program's
# folder is its station folder), the launchers linked (they find their
# drivers and modem library beside the build's copies).
station="$work/station"
mkdir "$station"
cp "$BIN"/{orva_ruler_flow_app,liborva_host.so,liborva_ruler_flow_plugin.so,libORVA3DRuler.so} \
  "$BIN/demo_test_type.yml" "$station/"
cp -r "$BIN/assets" "$station/"
ln -s "$BIN/with_virtual_camera" "$BIN/with_virtual_scale" "$station/"

# Sets `leftover` to what runs in this process namespace besides this
# script (its own finished children are reaped, so they do not count).
find_leftovers() {
  leftover=""
  local dir pid stat comm
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "$$" ] && continue
    read -r stat <"$dir/stat" 2>/dev/null || continue
    stat=${stat##*) }
    [ "${stat%% *}" = Z ] && continue
    read -r comm <"$dir/comm" 2>/dev/null || continue
    leftover+=" $pid:$comm"
  done
}

# Waits up to $2 seconds for the terminal to show text matching $1.
shows() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qaE -- "$1" "$out" && return 0
    kill -0 "$terminal" 2>/dev/null || { grep -qaE -- "$1" "$out"; return; }
    sleep 0.1
  done
  return 1
}
# Fails unless the terminal shows each line given, in this order.
in_order() {
  local rest
  rest=$(tr -d '\r' <"$out")
  for line in "$@"; do
    case "$rest" in
      *"$line"*) rest=${rest#*"$line"} ;;
      *) fail "not shown in order: $line"; return ;;
    esac
  done
}

other=""
if [ "$CASE" = port-taken ]; then
  # Another program answering every request on port 8080 with 200.
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalPort => 8080, Listen => 8, ReuseAddr => 1) or die "$!";
    while (my $c = $s->accept) {
      while (defined(my $l = <$c>)) { last if $l =~ /^\r?$/; }
      print $c "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
      close $c;
    }' &
  other=$!
  for _ in $(seq 100); do (exec 6<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.05; done
  printf 'weight 7.25\n' >"$station/virtual_scale_demo.scale"
fi

# Typed keys reach the terminal through a pipe kept open to the end.
mkfifo "$work/keys"
line_role=scale
[ "$CASE" = scanner ] && line_role=scanner
env -u DISPLAY SHELL=/bin/bash ORVA_PREBUILT_STATION="$station" ORVA_VIRTUAL_LINE="$line_role" \
  script -qefc "exec bash '$ROOT/scripts/run.sh'" /dev/null <"$work/keys" >"$out" 2>&1 &
terminal=$!
exec 5>"$work/keys"

if [ "$CASE" != port-taken ]; then
  shows 'The station is ready\.' 120 || fail "never ready"
else
  shows 'THE STATION IS NOT READY|The station is ready\.' 120 || fail "no word on the API"
  grep -qa 'The station is ready\.' "$out" && fail "called ready while another program holds 8080"
  in_order "[ApiServer] ❌ Failed to start API server: bind: Address already in use" \
    "run.sh: THE STATION IS NOT READY: its API server is not listening on port 8080" \
    "(bind: Address already in use)" 'Port 8080 is held by another program: users:(("perl"'
  # The station runs on, and its window and tray show the fault (the tray
  # takes it at the first refresh).
  shows '\[SystemTray\] Changing icon to: .*app_icon_red\.ico' 30 || fail "the tray is not red"
  grep -qa '\[StatusPage\] API server not listening' "$out" || fail "the window was not told"
  kill -0 "$terminal" 2>/dev/null || fail "the station did not run on"
  [ "$(cat "$station/virtual_scale_demo.scale")" = "weight 7.25" ] ||
    fail "the edited scale script was rewritten"
  grep -qa "playing $station/virtual_scale_demo.scale" "$out" || fail "not playing the folder's script"
fi

if [ "$CASE" = scanner ]; then
  grep -q '^BarcodeScanner: "/dev/ttyS' "$station/test_type.yml" || fail "no scanner port"
  grep -q '^SerialPort:' "$station/test_type.yml" && fail "the line is also named the scale's"
  shows '\[BarcodeScanner\] ✓ Barcode scanner connected on ' 30 || fail "scanner not connected"
  printf 'scan "BOX-42"\npause\n' >"$station/virtual_scanner_demo.scan"
  shows '\[BarcodeScanner\] Scanned: BOX-42' 30 || fail "the scan was not read"
  answer=$(curl -s --max-time 60 http://127.0.0.1:8080/v1/measure)
  case "$answer" in
    *'"sn":"BOX-42"'*) ;;
    *) fail "the measurement does not carry the scan: $answer" ;;
  esac
fi

if [ "$CASE" = hang-up ]; then
  # The terminal closes: what ran on it gets SIGHUP and must end by itself.
  kill -KILL "$terminal"
  wait "$terminal" 2>/dev/null
  for _ in $(seq 600); do
    find_leftovers
    [ -z "$leftover" ] && break
    sleep 0.1
  done
else
  printf '\003' >&5
  for _ in $(seq 600); do kill -0 "$terminal" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$terminal" 2>/dev/null; then
    fail "still running 60 s after Ctrl-C"
    kill -KILL "$terminal"
  fi
  wait "$terminal"
  status=$?
  if [ -n "$other" ]; then
    kill "$other"
    wait "$other" 2>/dev/null
  fi
  find_leftovers
  [ "$status" -eq 0 ] || fail "exit code $status after Ctrl-C"
  in_order "[Main] Signal 2 received, shutting down" "[SystemTray] Shutting down application..." \
    "[SystemTray] API Server stopped" "[SystemTray] Application shutdown complete" \
    "[RulerMain] 🔴 Camera loop ended" "[StatusPage] MJPEG Server stopped" "[Main] Stopped"
  grep -qaE 'X11 connection broke|I/O error' "$out" && fail "the desktop went first"
fi
exec 5>&-

[ -f "$station/orva_vtm.sqlite" ] || fail "no database"
for f in "$station"/orva_vtm.sqlite-wal "$station"/orva_vtm.sqlite-shm; do
  [ -e "$f" ] && fail "left behind: $(basename "$f")"
done
[ -z "$leftover" ] || fail "processes left running:$leftover"
if [ "$CASE" = ctrl-c ]; then
  cmp -s "$ROOT/sim/virtual_scale/demo.scale" "$station/virtual_scale_demo.scale" ||
    fail "the demo scale script was not written"
fi

if [ "$fails" -ne 0 ]; then
  echo "---- terminal ----"
  tr -d '\r' <"$out"
  exit 1
fi
echo "run script ok ($CASE)"
