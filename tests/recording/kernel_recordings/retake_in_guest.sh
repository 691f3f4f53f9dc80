#!/usr/bin/env bash
# Retakes the recordings in this folder on the real kernel: inside the guest,
# the gadget plays each machine below and the command-line tool updates it
# with --record. Recordings, the tool's output and its status land in the
# guest's /tmp/guest-out; copy the .jsonl.gz files back here.
#
#   tests/kernel/guest --out DIR --share build -- \
#     tests/recording/kernel_recordings/retake_in_guest.sh build/bin tests/recording/kernel_recordings/image.KVF
set -u
bin=$(cd "$1" && pwd)
image=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
source "$(cd "$(dirname "$0")/../../kernel" && pwd)/gadgets.sh"
out=/tmp/guest-out
dir=/tmp/recordings

# name | options of the machine on GadgetFS
CASES=(
  "success                 |"
  "replies_15_to_25ms_late | --latency 15-25"
  "retry_on_a_data_frame   | --retry-at 3"
  "silent_from_a_data_frame | --silent-from 5"
  "unplug_after_first_message | --unplug-after-messages 1"
)

bus=$(bus_of_udc 0)
for row in "${CASES[@]}"; do
  name=$(echo "${row%%|*}" | xargs)
  read -r -a options <<<"${row#*|}"
  mkdir -p "$dir/$name"
  start_gadgetfs_machine "$dir/$name" "${options[@]}" || { echo "$name: the machine never came up"; exit 1; }
  timeout 60 "$bin/varnholt-updater-cli" update "$image" --record "$out/$name.jsonl.gz" >"$out/$name.output" 2>&1
  echo "$name: update exit $?"
  stop_gadget "$gadget_pid"
  # The next machine comes to an empty port.
  wait_for 100 test ! -e "/sys/bus/usb/devices/$bus-1" || { echo "$name: the machine never left"; exit 1; }
done
