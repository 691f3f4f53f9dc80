#!/usr/bin/env bash
# Renders the icon's PNG sizes from its SVG sources (needs rsvg-convert, Debian librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 16 -h 16 varnholt-updater-16.svg -o varnholt-updater-16.png
for size in 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" varnholt-updater.svg -o "varnholt-updater-$size.png"
done
# The Windows icon from the sizes above.
python3 make-ico.py
