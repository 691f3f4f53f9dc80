# Machines as USB gadgets inside the guest, for tests/kernel/scenarios and
# bench/kernel_bench; sourced. Needs $bin, the folder with varnholt-gadget.
gadget_dir=/dev/gadget
configfs=/sys/kernel/config/usb_gadget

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
reads() { [ "$(readlink "/proc/$1/fd/3")" = "$2" ]; }  # pid path: the process has it open as fd 3
holds() {  # pid path: the process has it open (no command run: forks are dear in the guest)
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$fd" -ef "$2" ] && return 0; done
  return 1
}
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

# A gadget put together in configfs: NAME VID PID PRODUCT SERIAL FUNCTION.
configfs_gadget() {
  local g=$configfs/$1
  mkdir -p "$g/strings/0x409" "$g/configs/c.1" "$g/functions/$6"
  echo "$2" >"$g/idVendor"
  echo "$3" >"$g/idProduct"
  echo "$4" >"$g/strings/0x409/product"
  echo "$5" >"$g/strings/0x409/serialnumber"
  ln -s "$g/functions/$6" "$g/configs/c.1/"
}

remove_configfs_gadget() {
  local g=$configfs/$1
  [ -d "$g" ] || return 0
  echo "" >"$g/UDC" 2>/dev/null
  rm -f "$g"/configs/c.1/*.* 2>/dev/null
  rmdir "$g"/configs/c.1 "$g"/functions/* "$g"/strings/0x409 "$g" 2>/dev/null
  return 0
}

# A machine on FunctionFS: the configfs gadget NAME with serial number SERIAL,
# its records in DIR, made ready but not plugged in (see plug). Several can
# be, each plugged into a controller of its own. Sets gadget_pid.
add_functionfs_machine() {
  local name=$1 serial=$2 dir=$3
  shift 3
  rm -f "$dir/ready"
  configfs_gadget "$name" 0x1209 0x0001 "Varnholt Counting Machine" "$serial" "ffs.$name"
  mkdir -p "/dev/ffs-$name"
  mount -t functionfs "$name" "/dev/ffs-$name"
  "$bin/varnholt-gadget" --functionfs "/dev/ffs-$name" --udc-file "$configfs/$name/UDC" --serial "$serial" \
    --ready "$dir/ready" --record-frames "$dir/frames" --record-image "$dir/image" \
    --record-summary "$dir/summary.json" "$@" 2>"$dir/gadget.log" &
  gadget_pid=$!
  # Its endpoint files open: the descriptors are in, the controller may take it.
  wait_for 100 holds "$gadget_pid" "/dev/ffs-$name/ep3"
}

plug() { udc "$2" >"$configfs/$1/UDC"; }  # name controller: the host sees it
unplug() { echo "" >"$configfs/$1/UDC"; }  # name: taken off its controller

remove_functionfs_machine() {  # name pid: stopped, its records written, taken apart
  stop_gadget "$2"
  remove_configfs_gadget "$1"
  umount "/dev/ffs-$1" 2>/dev/null
  rmdir "/dev/ffs-$1" 2>/dev/null
  return 0
}

stop_gadget() {  # pid: SIGTERM, and the records are written
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

