#!/usr/bin/env bash
# Retakes docs/station-board.png: the station's live board in a 100 x 20
# terminal (tmux), mid-batch beside emulated machines, one passed, one failed,
# two updating. Needs: tmux, imagemagick; a build in build/ or $1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build}/bin" && pwd)
for tool in tmux /usr/bin/convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install tmux imagemagick" >&2; exit 1; }
done

work=$(mktemp -d)
session=varnholt-board-$$
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT
{ printf 'MQ4725\0\0'; head -c $((496 * 800)) /dev/urandom; } >"$work/fw.KVF"

tmux new-session -d -s "$session" -x 100 -y 20 -c "$work" \
  "XDG_STATE_HOME=$work/state $bin/varnholt-emulator --machines 4 --latency 2 \
     --for 0 --serial VH-0001 --for 1 --serial VH-0002 --plug-at 0.5 --silent-from 40 \
     --for 2 --serial VH-0003 --plug-at 2 --latency 15 --for 3 --serial VH-0004 --plug-at 3 --latency 25 \
     -- $bin/varnholt-updater-cli station fw.KVF --count 4; sleep 600"

# Until the board shows a pass, a failure and updates running, at most a minute.
for _ in $(seq 600); do
  tmux capture-pane -p -t "$session" >"$work/board.txt"
  if grep -q PASS "$work/board.txt" && grep -q FAIL "$work/board.txt" &&
     [ "$(grep -c 'updating  *[1-9][0-9]*%' "$work/board.txt")" -ge 2 ]; then
    break
  fi
  sleep 0.1
done
grep -q FAIL "$work/board.txt" || { echo "the board never showed a failure:" >&2; cat "$work/board.txt" >&2; exit 1; }

# label: reads % as its own escapes; the screen's blank rows at the end are dropped.
text=$(sed -e 's/%/%%/g' "$work/board.txt")
/usr/bin/convert -background '#1e1e1e' -fill '#e0e0e0' -font DejaVu-Sans-Mono -pointsize 15 \
  -bordercolor '#1e1e1e' -border 16 label:"$text" "$here/station-board.png"
echo "wrote $here/station-board.png"
