#!/bin/sh
# with_virtual_scale must give its command a serial device node backed by the
# scale's line, and leave the machine as it was.
# usage: launcher_test.sh WITH_VIRTUAL_SCALE
set -u
launcher=$1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_refusal() {  # expected-text args...
  want=$1; shift
  out=$("$launcher" "$@" 2>&1) && fail "'$*' was not refused"
  case "$out" in *"$want"*) ;; *) fail "'$*' said '$out', not '$want'" ;; esac
}

# Inside: the device is the line (a pseudo-terminal, major 136-143), the
# shim is preloaded and the script is where the environment says.
inside=$("$launcher" -- sh -c 'echo "$ORVA_VSCALE_DEVICE|$(stat -L -c %t "$ORVA_VSCALE_DEVICE")|$LD_PRELOAD|$ORVA_VSCALE_SCRIPT|$(cat "$ORVA_VSCALE_SCRIPT")"')
device=${inside%%|*}
rest=${inside#*|}
major=${rest%%|*}
case "$device" in /dev/ttyS*) ;; *) fail "device '$device' is not a /dev/ttyS node" ;; esac
case "$major" in 88|89|8a|8b|8c|8d|8e|8f) ;; *) fail "the command's $device is not the scale's line (major 0x$major)" ;; esac
case "$inside" in *libOrvaModemShim.so*) ;; *) fail "the modem shim is not preloaded: $inside" ;; esac
case "$inside" in *"|weight 0.00") ;; *) fail "no default script: $inside" ;; esac
script=$(echo "$inside" | cut -d'|' -f4)
[ ! -e "$script" ] || fail "the temporary script $script outlived the launcher"

# Outside: the real node and no trace of the mount.
outside=$(stat -L -c %t "$device")
[ "$outside" != "$major" ] || fail "$device outside the command is the line too"
if grep -q " $device " /proc/self/mountinfo; then fail "the bind mount is visible outside the command"; fi

# The command's exit status and stop signals.
status=0
"$launcher" -- sh -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || fail "exit status $status instead of the command's 7"
"$launcher" -- sleep 30 &
pid=$!
sleep 0.5
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 143 ] || fail "SIGTERM gave status $status, not the command's 143"

# Mistakes are reported, not run into.
expect_refusal "usage: with_virtual_scale" --script
expect_refusal "usage: with_virtual_scale" --device /dev/ttyS0
bad=$(mktemp)
printf 'weight 1\nbogus\n' > "$bad"
expect_refusal "line 2: unknown step 'bogus'" --script "$bad" -- true
rm -f "$bad"
expect_refusal "'/dev/null' is not a serial device node" --device /dev/null -- true
expect_refusal "script '/nonexistent/s'" --script /nonexistent/s -- true
expect_refusal "cannot run 'no-such-command-here'" -- no-such-command-here

[ "$fails" -eq 0 ] && echo "launcher ok"
