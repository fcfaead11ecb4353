#!/usr/bin/env bash
# The background service (the build's user unit under a real `systemd
# --user`) beside the window serving in-process and the plain
# `vantrel-server --folder`, in one run:
#   - each one's process tree PSS once a 10,000-item library is counted, one
#     GET /data served and 60 s passed with no transfer;
#   - the window opened beside the running unit, then closed with Alt+F4 and
#     the switch on: WebKit processes left and the service's PSS before and
#     after;
#   - a 5-minute upload soak against the unit with no window open: the first
#     and last minute's mean PSS and items/s (SOAK_SECONDS shortens it for a
#     trial; committed figures come from the full 300 s).
# In private mount, cgroup, network and PID namespaces with Xvfb and
# openbox, as tests/e2e/background_window.sh runs the same programs; every
# process started here ends with the script. The home folder (the library
# and the soak's uploads, some GiB) lies in bench/work/background, removed
# afterwards. Needs root and build/bench (bench/run.sh builds it; another
# build folder may be given as the first argument). Writes
# bench/results/background.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(realpath "${1:-$root/build/bench}")
unit_file=$build/packaging/build-tree/vantrel-server.service
for file in apps/vantrel apps/vantrel-server packaging/build-tree/vantrel-server.service; do
  [[ -e $build/$file ]] || { echo "missing $build/$file: run bench/run.sh" >&2; exit 1; }
done
home_store=$root/bench/work/background

if [[ ${VANTREL_IN_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the background benchmark needs root for unshare"; exit 1; }
  for tool in Xvfb openbox WebKitWebDriver xdotool; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
  done
  # The mounts are the namespace's own: none is left on the folder once
  # unshare has returned; checked before it is removed all the same.
  remove_store() {
    if findmnt -rn -o TARGET | grep -qF "$home_store"; then
      echo "$home_store still holds a mount: left in place" >&2
    else
      rm -rf "$home_store"
    fi
  }
  remove_store
  mkdir -p "$home_store"
  status=0
  env VANTREL_IN_NS=1 unshare --mount --cgroup --net --pid --fork --mount-proc --propagation private \
    bash "$0" "$build" || status=$?
  remove_store
  exit "$status"
fi

source tests/support/lan_namespace.sh
source tests/support/systemd_user.sh
lan_namespace_up
# The unit's private /tmp and /var/tmp folders are made below these: the
# run's own, so that none outlives it on the host.
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp

# The home folder where homes are (the unit's private /tmp would hide one
# below /tmp), on disk: the soak writes more than memory should hold.
mount --bind "$home_store" /home
work=/home/vbench
mkdir "$work"
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null || true
  systemd_user_down
  umount /home 2> /dev/null || true
}
trap cleanup EXIT

systemd_user_up "$work"
unit_dir=$(systemd_user_unit_dir)
mkdir -p "$unit_dir"
cp "$unit_file" "$unit_dir/vantrel-server.service"
systemctl --user daemon-reload

export GTK_USE_PORTAL=0 NO_AT_BRIDGE=1
# Only matters for a sanitized build given as the argument.
export ASAN_OPTIONS=detect_leaks=0
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(tr -d '[:space:]' < "$work/display")
for _ in $(seq 1 50); do xdotool getdisplaygeometry > /dev/null 2>&1 && break; sleep 0.1; done
openbox > "$work/openbox.log" 2>&1 &
sleep 0.5

/usr/bin/python3 "$root/bench/desktop/background.py" --build "$build" --work "$work" \
  --commit "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src apps packaging || echo ' (changed)')" \
  --out "$root/bench/results/background.md"
