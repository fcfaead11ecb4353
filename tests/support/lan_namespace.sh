# Sourced by the scripts that run the real programs inside a private network
# namespace (unshare --net). Gives it a loopback and a veth pair holding a
# private address, so that the service's LAN rule finds an address and no
# traffic leaves the machine.
#
#   lan_namespace_up [ADDRESS/PREFIX]     (default 10.77.0.1/24)
lan_namespace_up() {
  local address=${1:-10.77.0.1/24}
  ip link set lo up
  ip link add vt0 type veth peer name vt1
  ip addr add "$address" dev vt0
  ip link set vt0 up
  ip link set vt1 up
}

# A veth pair named like Docker's bridge (docker0) holding 172.17.0.1/16, for
# the address rule to pass over. Call it before lan_namespace_up, so that it
# comes first in the system's order, as Docker's bridge does on a desktop.
container_bridge_up() {
  ip link set lo up
  ip link add docker0 type veth peer name docker0p
  ip addr add 172.17.0.1/16 dev docker0
  ip link set docker0 up
  ip link set docker0p up
}
