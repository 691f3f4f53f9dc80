#!/usr/bin/env bash
# Retakes the README's screenshots under Xvfb, beside the emulated machine, at
# 100 % (framed by openbox when it is installed) and at 200 % scale; with
# --station first, only the station window's, at 100 %.
# Needs: xvfb (xvfb-run), optionally openbox; a build with the tests, in build/ or the last argument.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--inside" ]; then  # --inside TOOL SUFFIX: runs on the virtual display
  wm=""
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    wm=$!
    sleep 3  # the window manager must be up before the window maps, or it gets no frame
  fi
  rc=0
  "$2" "$here" "$3" || rc=$?
  [ -n "$wm" ] && kill "$wm"
  exit $rc
fi

station=""
if [ "${1:-}" = "--station" ]; then
  station=--station
  shift
fi
build=${1:-$here/../build}
tool=$build/bin/ui_screenshots
[ -x "$tool" ] || { echo "no $tool: build the tests first" >&2; exit 1; }

# A screen of 1280 pixels, the narrowest the station window is made for.
if [ -n "$station" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside "$tool" --station
fi

xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside "$tool" ""
QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 1600x1200x24" "$0" --inside "$tool" "@2x"
# The scaled run checks the layout; of its pictures only the window mid-update is kept.
rm -f "$here/main-window-done@2x.png" "$here/about-box@2x.png" "$here/update-failed-box@2x.png"
