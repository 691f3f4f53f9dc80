# Debian packages the build and the tests need; sourced by scripts/test and scripts/run.
VARNHOLT_BUILD_PACKAGES=(
  build-essential cmake pkg-config ninja-build ccache lld
  libusb-1.0-0-dev qt6-base-dev qt6-qpa-plugins
  umockdev libumockdev-dev bash-completion
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev zlib1g-dev
  libpcap-dev libgcrypt20-dev
  clang libclang-rt-14-dev
  xvfb  # an X server of its own for the window test that loses its display
)
# Only for the real-kernel suite (tests/kernel): the guest's emulator and
# initramfs, the guest's udevd, the decoy's open watch and the station rows'
# JSON checks. The kernel itself is downloaded and unpacked into .cache/kernel,
# never installed.
VARNHOLT_KERNEL_TEST_PACKAGES=(qemu-system-x86 busybox-static cpio udev inotify-tools jq)
# Only for the Windows build (mingw-w64 cross compiler with posix threads) and
# its tests under Wine. libusb has no mingw-w64 package: scripts/windows-libusb
# builds it from Debian's source package. Not used by scripts/test yet.
VARNHOLT_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64
  libz-mingw-w64-dev libgcrypt-mingw-w64-dev
  nsis
  xvfb  # the window's tests: an X display for Wine (scripts/wine-gui-run)
  dpkg-dev  # apt-get source unpacks with dpkg-source
  librsvg2-bin  # data/icons/render.sh: the icon's sizes, and the .ico from them
)
# Only for checking the Debian package.
VARNHOLT_PACKAGE_CHECK_PACKAGES=(dpkg-dev file debootstrap desktop-file-utils appstream mount lintian groff-base)

# Installs what is missing when we are root; otherwise names it and fails.
# Usage: varnholt_ensure_packages WHY PACKAGE..., WHY as in "to build the updater".
# apt-get and dpkg talk for hundreds of lines; that is kept in a log and shown
# only when they fail.
varnholt_ensure_packages() {
  local why=$1
  shift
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
  echo "Installing Debian packages $why (this may take some minutes): ${missing[*]}"
  local log status=0
  log=$(mktemp)
  {
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  } </dev/null >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "apt-get could not install the packages above (status $status): ${missing[*]}" >&2
  fi
  rm -f "$log"
  return "$status"
}
