# A desktop of its own for the run, screenshot and benchmark scripts: Xvfb on
# a free display, openbox as the window manager and trayer as the
# notification area, docked at the top right corner. Sourced, not executed.
#
# Each program runs in a session of its own (setsid runs it in place, so the
# pids kept are theirs): Ctrl-C or a hang-up in the terminal that started the
# desktop reaches the programs shown on it, which can then end in order,
# while the desktop stays until desktop_stop.
#
#   desktop_start        sets DISPLAY; the desktop runs until desktop_stop
#   desktop_stop

DESKTOP_PIDS=()

desktop_start() {
  local fifo
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  DESKTOP_PIDS+=($!)
  local number
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  setsid openbox --sm-disable >/dev/null 2>&1 &
  DESKTOP_PIDS+=($!)
  # wmctrl waits for ever on a screen whose manager died while starting.
  for _ in $(seq 200); do timeout 2 wmctrl -m >/dev/null 2>&1 && break; sleep 0.025; done
  setsid trayer --edge top --align right --widthtype pixel --width 96 --heighttype pixel --height 32 \
    --SetDockType true --tint 0x202020 --transparent true --alpha 0 >/dev/null 2>&1 &
  DESKTOP_PIDS+=($!)
  for _ in $(seq 200); do [ -n "$(xdotool search --class trayer 2>/dev/null)" ] && break; sleep 0.025; done
}

desktop_stop() {
  local i
  for ((i = ${#DESKTOP_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${DESKTOP_PIDS[$i]}" 2>/dev/null || true
    wait "${DESKTOP_PIDS[$i]}" 2>/dev/null || true
  done
  DESKTOP_PIDS=()
}
