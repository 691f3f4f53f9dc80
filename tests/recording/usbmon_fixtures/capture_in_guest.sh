#!/usr/bin/env bash
# Makes the kernel_update fixtures: inside the real-kernel guest, tcpdump on
# the machine's bus while the gadget is plugged in and the command-line tool
# updates it with --record. The capture, the tool's own recording, the image
# and the tool's output land in the guest's /tmp/guest-out.
#
#   tests/kernel/guest --out DIR --share build -- \
#     env IMAGE_BYTES=1000 tests/recording/usbmon_fixtures/capture_in_guest.sh build/bin --retry-at 1 --latency 30
set -u
bin=$(cd "$1" && pwd)
shift
source "$(cd "$(dirname "$0")/../../kernel" && pwd)/gadgets.sh"
out=/tmp/guest-out
dir=/tmp/capture
mkdir -p "$dir/machine"
make_image "$out/image.KVF" "${IMAGE_BYTES:-1000}"
bus=$(bus_of_udc 0)
tcpdump -i "usbmon$bus" -s 0 -Z root -U -w "$out/update.pcap" 2>"$out/tcpdump.err" &
tcpdump_pid=$!
wait_for 100 grep -q listening "$out/tcpdump.err" || { echo "tcpdump did not start: $(cat "$out/tcpdump.err")"; exit 1; }
start_gadgetfs_machine "$dir/machine" "$@" || { echo "the machine never came up"; exit 1; }
timeout 60 "$bin/varnholt-updater-cli" update "$out/image.KVF" --record "$out/tool.jsonl.gz" >"$out/output" 2>&1
echo "update exit $?"
stop_gadget "$gadget_pid"
# The capture ends once the machine has left the bus.
wait_for 100 test ! -e "/sys/bus/usb/devices/$bus-1"
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid"
