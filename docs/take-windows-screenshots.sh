#!/usr/bin/env bash
# Retakes the Windows window's screenshots under Wine and Xvfb, in a Wine
# virtual desktop (which draws the title bars): mid-update, the failure box
# and the About box, beside a played-back machine, at 96 DPI.
# Needs: the Windows packages of scripts/deps.sh; the cross build with its
# tests, in build-windows/ or the first argument.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-windows}" && pwd)
tool=$build/bin/window_screenshots.exe
[ -f "$tool" ] || { echo "no $tool: build the Windows tests first" >&2; exit 1; }

# Wine sees the host's / as Z:.
"$here/../scripts/wine-gui-run" --prefix "$build/wine-gui-prefix-96dpi" --dpi 96 \
  --desktop 1600x1200 "$tool" "Z:$here"
