#!/usr/bin/env bash
# Whether the phone can reach the service, in the real window: a port held by
# another program, the address chosen among several interfaces (one named
# like Docker's bridge and listed first) and followed while addresses change,
# the firewall's hint and its button against a mock firewalld on a private
# system bus, a folder inside a backup folder picked in the real dialog.
# reach_window.py drives the page; screenshots go to SCREENSHOT_DIR.
# Needs root (unshare --net --mount).
#   reach_window.sh VANTREL_BINARY [SCREENSHOT_DIR]
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
shots=$(realpath -m "${2:-$here/../../docs/screenshots}")

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare --net"; exit 1; }
  for tool in Xvfb openbox dbus-run-session dbus-daemon WebKitWebDriver zbarimg xdotool; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
  done
  exec env VANTREL_IN_NETNS=1 unshare --net --mount bash "$0" "$binary" "$shots"
fi

# /sys/class/net of this namespace, not the machine's: the kind of each
# interface is read there.
mount -t sysfs sysfs /sys

# The container bridge first in the system's order, then the LAN.
source "$here/../support/lan_namespace.sh"
container_bridge_up
lan_namespace_up 10.77.0.1/24

source "$here/../support/window_session.sh"
work=$(mktemp -d)
bus_pid=
mock_pid=
cleanup() {
  [[ -n $mock_pid ]] && kill "$mock_pid" 2> /dev/null || true
  [[ -n $bus_pid ]] && kill "$bus_pid" 2> /dev/null || true
  window_session_down
  if [[ ${VANTREL_E2E_KEEP:-} == 1 ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$shots"

# A private system bus with a firewalld whose zone "public" holds vt0 and
# lets in ssh only.
{ read -r bus_address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SYSTEM_BUS_ADDRESS=$bus_address
/usr/bin/python3 -m dbusmock --template "$here/../platform/firewalld_mock.py" --system \
  --parameters '{"interfaces": {"vt0": "public"}, "zones": {"public": {"services": ["ssh"]}}}' \
  > "$work/firewalld-mock.log" 2>&1 &
mock_pid=$!
for _ in $(seq 1 100); do
  dbus-send --system --print-reply --dest=org.fedoraproject.FirewallD1 /org/fedoraproject/FirewallD1 \
    org.fedoraproject.FirewallD1.getDefaultZone > /dev/null 2>&1 && break
  sleep 0.1
done

window_session_up "$work"
status=0
window_session_run "$work" "$here/reach_window.py" --binary "$binary" --work "$work" --shots "$shots" || status=1
exit "$status"
