# Fetches Debian 12's kernel package and builds the guest's initramfs; sourced
# by tests/kernel/guest. The package is only unpacked into a project folder,
# never installed as this machine's kernel.

# Modules the guest loads (their dependencies are found in the .ko files).
VARNHOLT_GUEST_MODULES=(virtio_pci 9pnet_virtio 9p dummy_hcd gadgetfs usb_f_fs usb_f_mass_storage usbmon)

# The .ko's own "depends=" list, read from its .modinfo section.
varnholt_module_depends() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '
}

# Appends name and, first, what it depends on to the array `order`.
varnholt_module_order() {
  local name=$1 modules=$2 file dep
  for dep in "${order[@]}"; do [ "$dep" = "$name" ] && return 0; done
  file=$(find "$modules" -name "$name.ko" -print -quit)
  [ -n "$file" ] || { echo "no module $name in $modules" >&2; return 1; }
  for dep in $(varnholt_module_depends "$file"); do varnholt_module_order "$dep" "$modules"; done
  order+=("$name")
}

varnholt_prepare_guest_kernel() {
  local dir=$1 here package
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$dir"
  if [ ! -s "$dir/vmlinuz" ]; then
    # The versioned package behind Debian's "linux-image-amd64".
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
      apt-get update -qq
      package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    fi
    [ -n "$package" ] || { echo "cannot tell which kernel package linux-image-amd64 means" >&2; return 1; }
    echo "Fetching $package (unpacked into $dir, not installed)"
    rm -rf "$dir/package" "$dir"/*.deb
    (cd "$dir" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    ls "$dir"/*.deb >/dev/null 2>&1 || { echo "could not download $package" >&2; return 1; }
    dpkg-deb -x "$dir"/*.deb "$dir/package"
    rm -f "$dir"/*.deb
    cp "$dir"/package/boot/vmlinuz-* "$dir/vmlinuz"
  fi
  if [ ! -s "$dir/initramfs.cpio.gz" ] || [ "$here/init" -nt "$dir/initramfs.cpio.gz" ] ||
     [ "$here/prepare.sh" -nt "$dir/initramfs.cpio.gz" ]; then
    local tree modules name order=()
    tree=$(mktemp -d)
    modules=$(echo "$dir"/package/lib/modules/*)
    mkdir -p "$tree"/{bin,modules,proc,sys,dev,newroot}
    cp /bin/busybox "$tree/bin/busybox"
    cp "$here/init" "$tree/init"
    chmod +x "$tree/init"
    for name in "${VARNHOLT_GUEST_MODULES[@]}"; do varnholt_module_order "$name" "$modules"; done
    for name in "${order[@]}"; do cp "$(find "$modules" -name "$name.ko" -print -quit)" "$tree/modules/"; done
    printf '%s\n' "${order[@]}" >"$tree/modules/order"
    (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.cpio.gz.new"
    mv "$dir/initramfs.cpio.gz.new" "$dir/initramfs.cpio.gz"
    rm -rf "$tree"
  fi
}
