#!/usr/bin/env bash
# Plays each recording in this folder back through the gadget on the real
# kernel (varnholt-gadget --replay) beside today's command-line tool, and
# checks that the tool ends as recorded and the gadget's verdict is "same".
# Exits non-zero when any does not.
#
#   tests/kernel/guest --share build -- tests/recording/kernel_recordings/replay_in_guest.sh build/bin
set -u
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../kernel/gadgets.sh"
dir=/tmp/replays

# recording | image
CASES=(
  "success                    | image.KVF"
  "replies_15_to_25ms_late    | image.KVF"
  "retry_on_a_data_frame      | image.KVF"
  "silent_from_a_data_frame   | image.KVF"
  "unplug_after_first_message | image.KVF"
  "unplug_during_a_read       | unplug_during_a_read.KVF"
)

failures=0
bus=$(bus_of_udc 0)
# NAME RECORDING RECORDED_IMAGE SENT_IMAGE: the gadget plays the recording,
# the tool sends SENT_IMAGE; sets gadget_status.
play() {
  mkdir -p "$dir/$1"
  rm -f "$dir/$1/ready"
  "$bin/varnholt-gadget" --gadgetfs "$gadget_dir" --ready "$dir/$1/ready" --replay "$2" \
    --replay-image "$3" --record-summary "$dir/$1/summary.json" 2>"$dir/$1/gadget.log" &
  gadget_pid=$!
  wait_for 100 test -f "$dir/$1/ready" || { echo "$1: the machine never came up"; cat "$dir/$1/gadget.log"; exit 1; }
  XDG_STATE_HOME=$dir/$1/state timeout 60 "$bin/varnholt-updater-cli" update "$4" --json >"$dir/$1/output" 2>"$dir/$1/errors"
  stop_gadget "$gadget_pid"
  gadget_status=$?
  wait_for 100 test ! -e "/sys/bus/usb/devices/$bus-1" || { echo "$1: the machine never left"; exit 1; }
}

for row in "${CASES[@]}"; do
  name=$(echo "${row%%|*}" | xargs)
  image=$here/$(echo "${row#*|}" | xargs)
  recording=$here/$name.jsonl.gz
  play "$name" "$recording" "$image" "$image"

  want=$(zcat "$recording" | head -n 1 | jq -c '.outcome | [.result == "success", .phase, .reason]')
  got=$(jq -c 'select(.event == "result") | [.success, (.phase // ""), (.reason // "")]' "$dir/$name/output")
  same=$(jq -c '.replay.same' "$dir/$name/summary.json" 2>/dev/null)
  if [ "$want" = "$got" ] && [ "$same" = true ] && [ "$gadget_status" = 0 ]; then
    echo "ok   $name: $got"
  else
    echo "FAIL $name: recorded $want, now $got, same $same, gadget status $gadget_status"
    grep 'replay' "$dir/$name/gadget.log"
    failures=$((failures + 1))
  fi
done

# Another image of the same length, one byte apart at offset 1000 (pack 2,
# frame 3, byte 14): the gadget falls silent there and says so.
other=$dir/other.KVF
cp "$here/image.KVF" "$other"
byte=$(od -An -tu1 -j1000 -N1 "$other" | xargs)
printf "\\$(printf %03o $((byte ^ 1)))" | dd of="$other" bs=1 seek=1000 conv=notrunc status=none
play other_image "$here/success.jsonl.gz" "$here/image.KVF" "$other"
divergence=$(jq -c '.replay.divergence | [.frame, .pack, .byte]' "$dir/other_image/summary.json" 2>/dev/null)
if [ "$gadget_status" = 120 ] && [ "$divergence" = "[3,2,14]" ]; then
  echo "ok   other_image: gadget status 120, divergence $divergence"
else
  echo "FAIL other_image: gadget status $gadget_status, divergence $divergence"
  grep 'replay' "$dir/other_image/gadget.log"
  failures=$((failures + 1))
fi
exit $((failures > 0))
