#!/bin/sh
# with_virtual_camera must point OpenNI2 at the driver folder for the command
# it runs and for nothing else on the machine.
# usage: launcher_test.sh WITH_VIRTUAL_CAMERA DRIVER_FOLDER
set -eu
launcher=$1
drivers=$(realpath "$2")
ini=/etc/openni2/OpenNI.ini

inside=$("$launcher" -- cat "$ini")
case "$inside" in
  *"Repository=$drivers"*) ;;
  *) echo "FAIL: the command does not see Repository=$drivers"; exit 1 ;;
esac
inside=$("$launcher" --drivers /tmp -- cat "$ini")
case "$inside" in
  *"Repository=/tmp"*) ;;
  *) echo "FAIL: --drivers is not honoured"; exit 1 ;;
esac

if grep -q "Repository=$drivers" "$ini"; then
  echo "FAIL: the machine's $ini was changed"; exit 1
fi
if grep -q " $ini " /proc/self/mountinfo; then
  echo "FAIL: the bind mount is visible outside the command"; exit 1
fi

status=0
"$launcher" -- sh -c 'exit 7' || status=$?
if [ "$status" -ne 7 ]; then
  echo "FAIL: exit status $status instead of the command's 7"; exit 1
fi
echo "launcher ok"
