#!/usr/bin/env bash
# Installs every Debian package that building, running and testing orvessa needs.
# Idempotent: when everything is present it only checks and returns; it runs
# `apt-get update` only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libssl-dev nlohmann-json3-dev
  # the updater: HTTP(S) with libcurl, release archives with libarchive
  libcurl4-openssl-dev libarchive-dev
  # system services over D-Bus (logind, ScreenSaver, NetworkManager)
  libsdbus-c++-dev
  # playback: H.264 decoding and picture conversion, JPEG stills, audio output (ALSA's headers
  # to quiet its error printer)
  libavcodec-dev libavutil-dev libswscale-dev libturbojpeg0-dev libsdl2-dev libasound2-dev
  # ffmpeg the tool makes the H.264 clips the playback tests and benchmark decode
  ffmpeg
  # DNS-SD advertising and browsing; the daemon and its tools serve the namespace tests
  libavahi-client-dev avahi-daemon avahi-utils
  # tests, benchmarks, fuzzing, sanitizers (locales: the comma-decimal locale tests compile)
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev locales
  # network-namespace test runner and interoperability peers; nftables makes the packet loss of
  # the classroom simulation (scripts/classroom-sim.sh)
  iproute2 util-linux openssl python3 python3-websockets nftables
  # the private D-Bus daemon the system-service tests start
  dbus-daemon
  # the package's polkit rule is JavaScript: its test runs it with a stand-in polkit object
  nodejs
  # the Debian package: CPack's DEB generator declares library dependencies with dpkg-shlibdeps
  # (dpkg-dev) and finds the programs with file; the install test builds a clean Debian root
  # with debootstrap; the suite checks the desktop entry with desktop-file-validate
  dpkg-dev file debootstrap desktop-file-utils
  # the window: Qt 6 Widgets, Qt's SVG icon and image plugins (icon themes' SVG icons; also what
  # scripts/render-icons.sh renders the built-in icon with), and Traditional Chinese glyphs
  qt6-base-dev libgl-dev libqt6svg6 fonts-noto-cjk
  # the lock's X11 input grab on Qt's xcb connection (XInput 2 for the events of our own
  # windows, xkbcommon to find the hotkey's key by position), and setxkbmap to turn the
  # server's own keys off while locked; xmodmap lets the tests read the keymap
  libxcb1-dev libxcb-xinput-dev libxkbcommon-x11-dev x11-xkb-utils x11-xserver-utils
  # orvessa-teacher share: the X11 screen through shared memory (MIT-SHM); libx264 comes inside
  # Debian's libavcodec
  libxcb-shm0-dev
  # the window's end-to-end test and screenshots: a virtual X server, a window finder, key
  # presses, screen capture and pixel comparison
  xvfb xauth x11-utils xdotool imagemagick
  # the input guard's test on real input devices: a virtual machine (QEMU, without KVM) booting
  # Debian's kernel with an initramfs of busybox
  qemu-system-x86 busybox-static cpio
  # the window on a Wayland desktop: Qt's Wayland platform; its lock test and screenshot run the
  # sway compositor on its headless backend and capture its outputs with grim
  qt6-wayland sway grim
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
