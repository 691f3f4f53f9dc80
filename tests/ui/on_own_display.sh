#!/bin/sh
# Runs a test program on an X server of its own: Xvfb picks a free display
# itself and names it (-displayfd), so tests started side by side never race
# for one. Usage: on_own_display.sh PROGRAM [ARGS...]
set -u
dir=$(mktemp -d) || exit 1
mkfifo "$dir/display" || exit 1
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
display=
read -r display <"$dir/display"
if [ -z "$display" ]; then
  echo "on_own_display.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  rm -rf "$dir"
  exit 1
fi
DISPLAY=:$display QT_QPA_PLATFORM=xcb "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit $status
