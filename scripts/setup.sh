#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh
# Debian 12 machine. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev                      # libFuzzer for the multipart reader
  libsqlite3-dev sqlite3
  libssl-dev                                    # OpenSSL: the SHA-256 of every stored file
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libboost1.81-dev                              # Beast and Asio (header-only)
  libsystemd-dev                                # sd-bus for the keep-awake inhibitor
  libqrencode-dev                               # QR code in the headless server's terminal
  libmount-dev                                  # the mount table: a backup disk that is not mounted
  libblkid-dev                                  # a read-only backup disk known by its volume's UUID
  libglib2.0-dev                                # GIO: a desktop's request to unmount the backup disk
  zlib1g-dev                                    # gzip-coded listings
  libgtest-dev libgmock-dev libbenchmark-dev
  curl iproute2 util-linux e2fsprogs python3 python3-dbusmock dbus
  # The eject end-to-end test runs the real udisksd, and systemd-udevd by hand
  # (without udev udisksd knows no block device), in private namespaces
  udisks2 udev
  # and a file manager's unmount: gvfs's udisks2 volume monitor with GIO's
  # module for it, on a session bus of the test's own
  gvfs gvfs-daemons
  # Backup disks on FUSE, swapped at one mount point in the disk identity test
  exfatprogs exfat-fuse ntfs-3g
  # The desktop window: GTK 3, WebKitGTK 4.1, glib-compile-resources
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  # The real-window end-to-end test: display, window manager, session bus,
  # WebDriver, QR decoding, typing into the file dialog
  xvfb openbox dbus-x11 webkit2gtk-driver python3-selenium zbar-tools xdotool
  # The background unit's test: a real systemd --user with its session bus
  # (dbus.socket of the user manager), read through busctl
  systemd dbus-user-session
)

# Headless Chromium through chromedriver, for the browser end-to-end tests: a
# web page may not reach the backup (with native clients beside it), and a
# <video> seeks in a stored video (made with GStreamer's VP8 encoder). wrk is
# the HTTP benchmark's load generator.
packages+=(chromium chromium-driver python3-requests wrk gstreamer1.0-tools gstreamer1.0-plugins-good)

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

# firewalld, which the firewall's end-to-end test runs for real inside a
# private network namespace. Installing it must not switch a firewall on on
# this machine: during that one install a temporary policy-rc.d forbids the
# package's scripts to start any service (exit 101), and it goes again even
# when the install fails (a policy-rc.d that was already there is put back);
# where systemd runs, the unit the package enabled is disabled again.
if ! dpkg-query -W -f='${Status}' firewalld 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  (
    policy=/usr/sbin/policy-rc.d
    saved=""
    if [[ -e $policy ]]; then
      saved=$(mktemp)
      "${sudo_cmd[@]}" cp -p "$policy" "$saved"
    fi
    restore_policy() {
      if [[ -n $saved ]]; then
        "${sudo_cmd[@]}" cp -p "$saved" "$policy"
        "${sudo_cmd[@]}" rm -f "$saved"
      else
        "${sudo_cmd[@]}" rm -f "$policy"
      fi
    }
    trap restore_policy EXIT
    printf '#!/bin/sh\n# setup.sh: no service starts while firewalld is installed\nexit 101\n' |
      "${sudo_cmd[@]}" tee "$policy" > /dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    echo "setup: installing firewalld (not started, not enabled)"
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends firewalld  # the real firewall for its test
  )
  if [[ -d /run/systemd/system ]]; then
    "${sudo_cmd[@]}" systemctl disable firewalld
  fi
fi
