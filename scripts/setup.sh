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
  curl iproute2 util-linux python3 python3-dbusmock dbus
  # The desktop window: GTK 3, WebKitGTK 4.1, glib-compile-resources
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  # The real-window end-to-end test: display, window manager, session bus,
  # WebDriver, QR decoding, typing into the file dialog
  xvfb openbox dbus-x11 webkit2gtk-driver python3-selenium zbar-tools xdotool
)

# The window's page: fonts for its Chinese text and emoji, and node to build
# and test it (a machine that already has node and npm keeps its own).
packages+=(fonts-noto-cjk fonts-noto-color-emoji)
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
