#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh
# Debian 12 machine. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev                      # libFuzzer for the multipart reader
  libsqlite3-dev sqlite3
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libboost1.81-dev                              # Beast and Asio (header-only)
  libsystemd-dev                                # sd-bus for the keep-awake inhibitor
  libqrencode-dev                               # QR code in the headless server's terminal
  libgtest-dev libgmock-dev libbenchmark-dev
  curl iproute2 util-linux e2fsprogs python3 python3-dbusmock dbus
  # The desktop window: GTK 3, WebKitGTK 4.1, glib-compile-resources
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  # The real-window end-to-end test: display, window manager, session bus,
  # WebDriver, QR decoding, typing into the file dialog
  xvfb openbox dbus-x11 webkit2gtk-driver python3-selenium zbar-tools xdotool
)

# Downloads: a browser's <video> seeking in a stored video (headless Chromium
# through chromedriver, a test video made with GStreamer's VP8 encoder).
packages+=(chromium chromium-driver gstreamer1.0-tools gstreamer1.0-plugins-good)

# The window's page: fonts for its Chinese text and emoji, and node to build
# and test it (a machine that already has node and npm keeps its own).
packages+=(fonts-noto-cjk fonts-noto-color-emoji)
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  packages+=(nodejs npm)
fi

# The Debian package and its checks: icon rendering, CPack's dependency
# computation, the validators, lintian, a user manager for the unit, and man
# (systemd-analyze looks up the unit's manual page).
packages+=(librsvg2-bin dpkg-dev desktop-file-utils appstream lintian systemd man-db)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # A fresh desktop's automatic updates often hold the package manager's lock
  # at boot: wait for it (up to ten minutes) instead of failing at once.
  lock_wait=(-o DPkg::Lock::Timeout=600)
  if command -v fuser > /dev/null && "${sudo_cmd[@]}" fuser /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock > /dev/null 2>&1; then
    echo "setup: another program (often the automatic updates) holds the package manager's lock;" \
         "waiting up to 10 minutes for it to let go"
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
