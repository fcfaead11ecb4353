#!/usr/bin/env bash
# The firewall for real: firewalld on its own system bus, in a private network
# and mount namespace, its default zone as shipped (port 5100 shut), and a
# "phone" network namespace across a veth pair. vantrel-server reports the
# zone that keeps the phone out and the phone cannot connect; the window's
# command opens the port, now and permanently; the phone then gets in, and
# still does after firewalld reloads its permanent configuration.
# Needs root and firewalld (scripts/setup.sh installs it); skipped without.
#   firewall_real.sh VANTREL_SERVER_BINARY WINDOW_COMMANDS_BINARY
set -euo pipefail

server=$(realpath "$1")
commands=$(realpath "$2")

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: running firewalld in a private namespace needs root"; exit 77
  fi
  if ! command -v firewalld > /dev/null || ! command -v firewall-cmd > /dev/null; then
    echo "SKIPPED: firewalld is not installed (scripts/setup.sh installs it)"; exit 77
  fi
  exec env VANTREL_IN_NETNS=1 unshare --net --mount --propagation private --fork bash "$0" "$server" "$commands"
fi

# ---- this namespace's own runtime folders, and a copy of firewalld's
# configuration, so that nothing of the machine's firewall or bus is touched
work=$(mktemp -d)
mount -t sysfs sysfs /sys  # this namespace's interfaces, where their kind is read
for folder in /run/dbus /run/firewalld /run/netns /var/log; do
  mkdir -p "$folder"
  mount -t tmpfs tmpfs "$folder"
done
cp -a /etc/firewalld "$work/etc-firewalld"
mount --bind "$work/etc-firewalld" /etc/firewalld

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do
    timeout 20 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2> /dev/null || true
  done
  ip netns del phone 2> /dev/null || true
  umount /etc/firewalld 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
# waits up to SECONDS for COMMAND to succeed
within() {  # within SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# waits up to 60 s for a line of FILE that holds TEXT
shows() {  # shows FILE TEXT
  within 60 grep -qF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; return 1; }
}
phone_ping() {  # the phone's request to the computer's /ping; its body
  ip netns exec phone curl -sS --max-time 10 http://10.99.0.5:5100/ping
}
phone_gets_in() { [[ $(phone_ping 2> /dev/null) == '{"code":1,"message":"Successfully"}' ]]; }
port_listed() {  # port_listed [--permanent]
  firewall-cmd "$@" --zone=public --list-ports | tr ' ' '\n' | grep -qx 5100/tcp
}
stop() {  # stop PID: TERM, then waits up to 30 s
  kill -TERM "$1" 2> /dev/null || true
  timeout 30 tail --pid="$1" -f /dev/null
}

# ---- a system bus and the real firewalld on it
ip link set lo up
dbus-daemon --system --nofork --nopidfile > "$work/dbus.out" 2>&1 &
pids+=($!)
within 30 test -S /run/dbus/system_bus_socket || { echo "the system bus did not start"; cat "$work/dbus.out"; exit 1; }
firewalld --nofork --nopid > "$work/firewalld.out" 2>&1 &
pids+=($!)
if ! within 120 bash -c '[[ $(firewall-cmd --state) == running ]]'; then
  echo "firewalld did not start"; cat "$work/firewalld.out" /var/log/firewalld 2> /dev/null; exit 1
fi
check "firewalld as shipped: 5100/tcp is not open" bash -c '! firewall-cmd --zone=public --list-ports | grep -q 5100'

# ---- the phone across a veth pair
ip netns add phone
ip link add vf0 type veth peer name vf1
ip link set vf1 netns phone
ip addr add 10.99.0.5/24 dev vf0
ip link set vf0 up
ip netns exec phone ip link set lo up
ip netns exec phone ip addr add 10.99.0.6/24 dev vf1
ip netns exec phone ip link set vf1 up

export XDG_STATE_HOME=$work/state
folder=$work/backup
mkdir -p "$folder"

# ---- the zone keeps the phone out: vantrel-server says so, the phone cannot connect
"$server" --folder "$folder" > "$work/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
check "the server starts on the LAN address" \
  shows "$work/server.out" 'QR payload: {"IP":"10.99.0.5","path":"'"$folder"'"}'
check "the server reports the zone that blocks the port" \
  shows "$work/server.out" "firewall: 防火墙 firewalld 的区域 public（网卡 vf0）未放行 5100/tcp，手机无法连接。"
check "the server answers on this computer" \
  within 60 bash -c '[[ $(curl -sS --max-time 10 http://10.99.0.5:5100/ping) == "{\"code\":1,\"message\":\"Successfully\"}" ]]'
check "the phone cannot connect" bash -c "! ip netns exec phone curl -sS --max-time 10 http://10.99.0.5:5100/ping"
check "the server stops" stop "$server_pid"

# ---- the window's commands: the service started, the port opened
coproc window { "$commands" 2> "$work/window.err"; }
pids+=("$window_PID")
send() {  # send COMMAND-LINE: its reply line in $reply; fails without one in 120 s
  printf '%s\n' "$1" >&"${window[1]}"
  IFS= read -r -t 120 reply <&"${window[0]}" || { echo "no reply to: $1"; cat "$work/window.err"; exit 1; }
}
send 'set_folder {"path":"'"$folder"'"}'
check "the window chooses the folder" test "$reply" = "ok null"
send start_service
check "the window starts the service on the LAN address" grep -qF '"lan_ip":"10.99.0.5"' <<< "$reply"
send get_connectivity
check "the window is told the zone blocks the port" \
  grep -qF '"firewall":{"interface":"vf0","firewalld":"blocked","zone":"public"' <<< "$reply"
send open_firewall_port
check "the window's request to open the port succeeds" grep -q '^ok ' <<< "$reply"
check "the window is told the port is open" grep -qF '"firewalld":"open","zone":"public"' <<< "$reply"
check "firewalld lists 5100/tcp in the running firewall" port_listed
check "firewalld lists 5100/tcp in its permanent configuration" port_listed --permanent
check "the phone gets in" within 60 phone_gets_in
exec {window[1]}>&-
check "the window's service stops when the window goes" timeout 30 tail --pid="$window_PID" -f /dev/null

# ---- the opening outlives a reload of firewalld's permanent configuration
check "firewalld reloads" firewall-cmd -q --reload
check "5100/tcp is still open after the reload" port_listed
"$server" --folder "$folder" > "$work/server2.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
check "the server starts again" shows "$work/server2.out" 'QR payload: {"IP":"10.99.0.5","path":"'"$folder"'"}'
check "the phone reaches the server" within 60 phone_gets_in
check "the server no longer reports a blocking firewall" bash -c "! grep -q '^firewall: ' '$work/server2.out'"
check "the log holds the opening" \
  grep -qF "请求 firewalld 在区域 public 放行 5100/tcp" "$work/state/app.vantrel.backup/vantrel.log"

echo "firewall_real: $passed passed, $failed failed"
((failed == 0))
