# Debian packages the build and the tests need; sourced by scripts/test and scripts/run.
VARNHOLT_BUILD_PACKAGES=(
  build-essential cmake pkg-config
  libusb-1.0-0-dev qt6-base-dev qt6-qpa-plugins
  umockdev libumockdev-dev bash-completion
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
)
# Only for the real-kernel suite (tests/kernel): the guest's emulator and
# initramfs, the guest's udevd and the decoy's open watch. The kernel itself is
# downloaded and unpacked into .cache/kernel, never installed.
VARNHOLT_KERNEL_TEST_PACKAGES=(qemu-system-x86 busybox-static cpio udev inotify-tools)
# Only for checking the Debian package.
VARNHOLT_PACKAGE_CHECK_PACKAGES=(dpkg-dev file debootstrap desktop-file-utils appstream mount lintian)

# Installs what is missing when we are root; otherwise names it and fails.
varnholt_ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
