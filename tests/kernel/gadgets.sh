# Machines as USB gadgets inside the guest, for tests/kernel/scenarios and
# bench/kernel_bench; sourced. Needs $bin, the folder with varnholt-gadget.
gadget_dir=/dev/gadget

# Polls until the command succeeds; false after `tries` tenths of a second.
wait_for() {
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

udc() { echo "dummy_udc.$1"; }
reads() { [ "$(readlink "/proc/$1/fd/3")" = "$2" ]; }  # pid path: the process has it open
bus_of_udc() { local d; d=$(ls -d /sys/devices/platform/dummy_hcd."$1"/usb* 2>/dev/null | head -n 1); echo "${d##*/usb}"; }
configured() { [ -n "$(cat "/sys/bus/usb/devices/$1/bConfigurationValue" 2>/dev/null)" ]; }
node_of() {
  printf '/dev/bus/usb/%03d/%03d' "$(cat "/sys/bus/usb/devices/$1/busnum")" "$(cat "/sys/bus/usb/devices/$1/devnum")"
}

make_image() {  # path bytes: the model tag, then random bytes
  { printf 'MQ4725\0\0'; head -c $(($2 - 8)) /dev/urandom; } >"$1"
}

# The machine on GadgetFS; it takes the first controller no gadget holds.
# Sets gadget_pid.
start_gadgetfs_machine() {
  local dir=$1
  shift
  rm -f "$dir/ready"
  "$bin/varnholt-gadget" --gadgetfs "$gadget_dir" --serial VH-GADGETFS --ready "$dir/ready" \
    --record-frames "$dir/frames" --record-image "$dir/image" --record-summary "$dir/summary.json" \
    "$@" 2>"$dir/gadget.log" &
  gadget_pid=$!
  wait_for 100 test -f "$dir/ready"
}

stop_gadget() {  # pid: SIGTERM, and the records are written
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

