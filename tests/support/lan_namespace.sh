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
