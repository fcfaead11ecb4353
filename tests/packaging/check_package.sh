#!/usr/bin/env bash
# Checks the Debian package as an installing person meets it: its metadata
# (validators, lintian, dependencies resolvable on a bare Debian 12), its
# contents unpacked with dpkg -x, and the headless server started through its
# systemd user unit inside private namespaces (net: a veth pair holding a 10.x
# address, as in the end-to-end tests; mount: the package's /usr laid over the
# real one, so that the unit's paths are the installed ones).
# Usage: tests/packaging/check_package.sh vantrel_<version>_amd64.deb  (needs root)
set -euo pipefail

deb=$(realpath "$1")
if [[ ${VANTREL_IN_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the package check needs root for its namespaces"; exit 1; }
  # A private PID namespace: every process started below ends with the script.
  exec env VANTREL_IN_NS=1 unshare --net --mount --pid --fork --mount-proc --propagation private bash "$0" "$deb"
fi

app_id=app.vantrel.backup
# The project's version, from its one source.
version=$(sed -n 's/^project(vantrel VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

source "$(dirname "$0")/../support/e2e_checks.sh"

# ---- the package's metadata ----------------------------------------------
check "the package's version is the project's ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "the file is named vantrel_${version}_amd64.deb" test "$(basename "$deb")" = "vantrel_${version}_amd64.deb"
depends=$(dpkg-deb -f "$deb" Depends)
check "dependencies are computed from the binaries" grep -q "libc6 (>=" <<< "$depends"
check "the fonts are recommended" test "$(dpkg-deb -f "$deb" Recommends)" = "fonts-noto-cjk, fonts-noto-color-emoji"
# A bare Debian 12: nothing installed, every dependency must come from the
# archive (the status file is empty, so apt resolves the whole closure).
: > "$work/empty-status"
bare_install() {
  apt-get install --simulate -qq -o Dir::State::status="$work/empty-status" "$deb" > "$work/apt.out" 2>&1 ||
    { cat "$work/apt.out"; return 1; }
}
if apt-cache show libc6 > /dev/null 2>&1; then
  check "apt can install it on a bare system" bare_install
else
  echo "apt has no package lists (apt-get update): the bare install is not simulated"
fi

lintian_status=0
lintian --fail-on error --pedantic --display-info "$deb" > "$work/lintian.out" 2>&1 || lintian_status=$?
check "lintian reports no errors" test "$lintian_status" -eq 0
if grep -q -v "running with root privileges" "$work/lintian.out"; then
  echo "lintian says:"
  grep -v "running with root privileges" "$work/lintian.out"
fi

# ---- the contents ----------------------------------------------------------
dpkg -x "$deb" "$root"
desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml

check "desktop-file-validate accepts the desktop entry" desktop-file-validate "$desktop"
validate_metainfo() {
  appstreamcli validate --no-net --pedantic --no-color "$metainfo" > "$work/appstream.out" || { cat "$work/appstream.out"; return 1; }
}
check "appstreamcli accepts the metadata" validate_metainfo
check "the metadata launches the desktop entry" \
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"
check "the metadata names release $version" grep -q "<release version=\"$version\"" "$metainfo"

entry() { sed -n "s/^$1=//p" "$desktop"; }
exec_program=$(entry Exec | cut -d' ' -f1)
echo "desktop entry: $(entry Name) - $(entry Comment); runs $(entry Exec); icon $(entry Icon)"
check "the entry's Exec names an installed program" test -x "$root/usr/bin/$exec_program"
check "the entry's icon is the application's" test "$(entry Icon)" = "$app_id"
check "the entry groups the window by its class" test "$(entry StartupWMClass)" = Vantrel
# A launcher or a notice's click asks the session bus for the window, which
# the bus starts by the service file as a GApplication service.
dbus_service=$root/usr/share/dbus-1/services/$app_id.service
bus_key() { sed -n "s/^$1=//p" "$dbus_service"; }
check "the entry is D-Bus activatable" test "$(entry DBusActivatable)" = true
check "the session bus's service file is installed" test -f "$dbus_service"
check "the bus service is the application's name" test "$(bus_key Name)" = "$app_id"
check "the bus starts the installed window as a service" \
  test "$(bus_key Exec)" = "/usr/bin/$exec_program --gapplication-service"

icons=$root/usr/share/icons/hicolor
check "the scalable icon is the page's" cmp -s "$icons/scalable/apps/$app_id.svg" "$(dirname "$0")/../../ui/art/icon.svg"
png_size() {  # the width and height in a PNG's header, as WxH
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}
for size in 16 24 32 48 64 128 256 512; do
  check "the ${size}x${size} icon is a PNG of that size" test "$(png_size "$icons/${size}x${size}/apps/$app_id.png")" = "${size}x${size}"
done

check "the manual pages are there" test -f "$root/usr/share/man/man1/vantrel-server.1.gz" -a -f "$root/usr/share/man/man1/vantrel.1.gz"
help=$("$root/usr/bin/vantrel-server" --help) || true
check "vantrel-server --help answers from the unpacked package" grep -q "^Usage: vantrel-server --folder DIR" <<< "$help"
# Both programs answer --help and --version themselves, without a display, status 0.
answers() {  # answers PROGRAM OPTION FIRST_LINE
  local printed
  printed=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$root/usr/bin/$1" "$2") &&
    [[ $(head -n 1 <<< "$printed") == "$3" ]]
}
check "vantrel-server --version prints its version" answers vantrel-server --version "vantrel-server $version"
check "vantrel --version prints its version without a display" answers vantrel --version "vantrel $version"
check "vantrel --help prints its usage without a display" answers vantrel --help "Usage: vantrel"
# The manual page tells the same options as --help.
options_in() { grep -o -E -- '--[a-z][a-z-]*' | sort -u; }
man_text=$(MANWIDTH=100 man -l "$root/usr/share/man/man1/vantrel-server.1.gz" 2> /dev/null)
check "the manual page tells the options that --help tells" \
  test "$(options_in <<< "$help")" = "$(options_in <<< "$(sed -n '/^OPTIONS/,/^EXIT/p' <<< "$man_text")")"

# The window as a dock sees it: started by the entry's Exec on a virtual
# display, it must carry the class that StartupWMClass names. Only a program
# built with the window's toolkit has one.
if objdump -p "$root/usr/bin/$exec_program" 2> /dev/null | grep "NEEDED.*libgtk-3" > /dev/null &&
   command -v Xvfb > /dev/null && command -v xdotool > /dev/null; then
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1280x900x24 > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 1 50); do [[ -s $work/display ]] && break; sleep 0.1; done
  mkdir -p "$work/window-state" "$work/window-run"
  chmod 700 "$work/window-run"
  (export DISPLAY=:$(cat "$work/display") PATH=$root/usr/bin:$PATH XDG_STATE_HOME=$work/window-state \
     XDG_RUNTIME_DIR=$work/window-run; unset DBUS_SESSION_BUS_ADDRESS; exec $(entry Exec)) > "$work/window.out" 2>&1 &
  window_pid=$!
  window_found() {
    for _ in $(seq 1 300); do
      DISPLAY=:$(cat "$work/display") xdotool search --class "^$(entry StartupWMClass)\$" > /dev/null 2>&1 && return 0
      sleep 0.1
    done
    return 1
  }
  check "the window carries the class StartupWMClass names" window_found
  kill "$window_pid" 2> /dev/null || true
  wait "$window_pid" 2> /dev/null || true

  # Activated as a notice's click does it: a session bus that knows the
  # package's service file (its Exec pointed into the unpacked tree) starts
  # the window, which GApplication's Activate presents.
  mkdir -p "$work/bus-services"
  sed "s|^Exec=/usr/bin/|Exec=$root/usr/bin/|" "$dbus_service" > "$work/bus-services/$app_id.service"
  printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
    "<busconfig><type>session</type><listen>unix:path=$work/bus</listen>" \
    "<servicedir>$work/bus-services</servicedir>" \
    '<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>' \
    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>' > "$work/bus.conf"
  (export DISPLAY=:$(cat "$work/display") XDG_STATE_HOME=$work/window-state XDG_RUNTIME_DIR=$work/window-run
   exec dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile) > "$work/bus.log" 2>&1 &
  bus_pid=$!
  for _ in $(seq 1 50); do [[ -S $work/bus ]] && break; sleep 0.1; done
  activate_window() {
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus gdbus call --session --dest "$app_id" \
      --object-path /app/vantrel/backup --method org.freedesktop.Application.Activate '{}' > "$work/activate.out" 2>&1 ||
      { cat "$work/activate.out" "$work/bus.log"; return 1; }
  }
  # Shown, not only made: GTK makes an unmapped window of the class at once.
  window_shown() {
    for _ in $(seq 1 300); do
      DISPLAY=:$(cat "$work/display") xdotool search --onlyvisible --class "^$(entry StartupWMClass)\$" > /dev/null 2>&1 &&
        return 0
      sleep 0.1
    done
    return 1
  }
  check "the session bus starts the window by its name" activate_window
  check "the activated window is shown" window_shown
  # The window the bus started is the bus daemon's child.
  for child in $(pgrep -P "$bus_pid" || true); do kill "$child" 2> /dev/null || true; done
  kill "$bus_pid" "$xvfb_pid" 2> /dev/null || true
  wait "$bus_pid" "$xvfb_pid" 2> /dev/null || true
else
  echo "the desktop program opens no window yet (or no Xvfb and xdotool): its class is not checked"
fi

# ---- the unit, with the package laid over /usr -----------------------------
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /run/user/0  # a user manager wants the first to exist
chmod 700 /run/user/0
# A home folder where homes are: the unit's private /tmp would hide one below /tmp.
mount -t tmpfs tmpfs /home
export XDG_RUNTIME_DIR=/run/user/0 HOME=/home/tester XDG_CONFIG_HOME=/home/tester/.config
unset XDG_STATE_HOME
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
installed_unit=/usr/lib/systemd/user/vantrel-server.service
check "systemd-analyze verify accepts the unit" systemd-analyze --user verify "$installed_unit"
check "the unit starts the installed server in the background" \
  grep -q "^ExecStart=/usr/bin/vantrel-server --background$" "$installed_unit"
check "the unit creates no folder and reads no environment file" \
  bash -c '! grep -E "^(ExecStartPre|EnvironmentFile)=" "$1"' _ "$installed_unit"

source "$(dirname "$0")/../support/lan_namespace.sh"
lan_namespace_up
base=http://127.0.0.1:5100

serves() {  # serves: /ping answers within ten seconds
  for _ in $(seq 1 100); do
    curl -sf "$base/ping" > /dev/null && return 0
    sleep 0.1
  done
  return 1
}
upload_to() {  # upload_to ID: a photo and its preview; true when both are accepted
  head -c 50000 /dev/urandom > "$work/photo.jpg"
  local reply
  for type in 1 2; do
    reply=$(curl -s -F "Id=$1" -F "type=$type" -F "mediaType=1" -F "originType=1" -F "fileDate=1700000000" \
      -F "file=@$work/photo.jpg;filename=$1.JPG" "$base/upload")
    [[ $reply == *'"code":1,'* ]] || { echo "upload refused: $reply"; return 1; }
  done
}

manager_up() { [[ $(systemctl --user is-system-running 2> /dev/null) =~ ^(running|degraded)$ ]]; }
/lib/systemd/systemd --user > "$work/manager.log" 2>&1 &
for _ in $(seq 1 50); do
  manager_up && break
  sleep 0.1
done

if manager_up; then
  ctl() { systemctl --user "$@"; }
  main_pid() { ctl show -P MainPID vantrel-server.service; }

  # Nothing remembered: a clear failure that no restart mends.
  ctl start vantrel-server.service || true
  not_restarted() {
    for _ in $(seq 1 100); do
      [[ $(ctl show -P ActiveState vantrel-server.service) == failed ]] && break
      sleep 0.1
    done
    [[ $(ctl show -P ExecMainStatus vantrel-server.service) == 2 && $(ctl show -P NRestarts vantrel-server.service) == 0 ]]
  }
  check "with no folder remembered the unit fails once, with status 2" not_restarted
  ctl reset-failed vantrel-server.service || true

  # A folder with a space in its name, remembered by hand as the manual page says.
  folder="$HOME/My Photos"
  mkdir -p "$folder"
  check "--remember writes the settings" "$root/usr/bin/vantrel-server" --remember "$folder"
  ctl daemon-reload
  ctl start vantrel-server.service || true
  check "the unit's server serves /ping" serves
  check "the folder is prepared" test -f "$folder/uploads.db"
  check "an upload lands in the folder" upload_to p1
  check "and is filed in its month" test -f "$folder/origin/2023-11/p1.JPG"
  check "the log file is written" test -s "$HOME/.local/state/$app_id/vantrel.log"
  # Recorded just after the service starts serving: waited for, not sampled.
  check "the disk's identity is remembered at the first start" wait_for 30 \
    grep -qx "disk_id=$(cat "$folder/.vantrel-id")" "$XDG_CONFIG_HOME/vantrel/vantrel-server.conf"
  pid=$(main_pid)
  check "the server runs without new privileges" grep -q "^NoNewPrivs:[[:space:]]*1" "/proc/$pid/status"
  check "the system is read-only to it" bash -c '! nsenter -t "$1" -m test -w /usr/bin' _ "$pid"
  check "its folder is writable to it" nsenter -t "$pid" -m test -w "$folder"

  # A crash is followed by a restart (after the unit's ten seconds).
  if [[ $pid -gt 0 ]]; then kill -KILL "$pid"; fi
  restarted=0
  for _ in $(seq 1 300); do
    new_pid=$(main_pid)
    [[ $new_pid != 0 && $new_pid != "$pid" ]] && curl -sf "$base/ping" > /dev/null && { restarted=1; break; }
    sleep 0.1
  done
  check "a killed server is started again" test "$restarted" -eq 1

  # An earlier release's environment file moves over into the settings.
  ctl stop vantrel-server.service
  rm "$XDG_CONFIG_HOME/vantrel/vantrel-server.conf"
  mkdir -p "$HOME/Old Photos"
  echo "VANTREL_FOLDER=$HOME/Old Photos" > "$XDG_CONFIG_HOME/vantrel-server.env"
  ctl start vantrel-server.service || true
  check "after the move it serves /ping" serves
  check "the environment file's folder is served" test -f "$HOME/Old Photos/uploads.db"
  check "the environment file is renamed" test -f "$XDG_CONFIG_HOME/vantrel-server.env.migrated" \
    -a ! -e "$XDG_CONFIG_HOME/vantrel-server.env"
  check "an upload lands in that folder" upload_to p2

  # A folder outside the home folders, opened to the unit by --remember's drop-in.
  mount -t tmpfs tmpfs /srv
  mkdir -p /srv/photos
  check "--remember opens a folder elsewhere" "$root/usr/bin/vantrel-server" --remember /srv/photos
  ctl daemon-reload
  ctl restart vantrel-server.service || true
  check "a folder elsewhere works with the drop-in" serves
  check "an upload lands in it" upload_to p3
  check "the rest of the file system stays read-only" bash -c '! nsenter -t "$1" -m test -w /srv' _ "$(main_pid)"
  ctl stop vantrel-server.service
  check "a stop ends it cleanly" test "$(ctl show -P Result vantrel-server.service)" = success
  if ((failed)); then ctl status --no-pager vantrel-server.service || true; cat "$work/manager.log"; fi
else
  # No user manager here: the unit's ExecStart line as written, on a folder
  # remembered by hand.
  echo "no systemd user manager: running the unit's ExecStart line as written"
  mkdir -p "$HOME/VantrelBackup"
  "$root/usr/bin/vantrel-server" --remember "$HOME/VantrelBackup" > /dev/null
  read -r -a command <<< "$(sed -n 's/^ExecStart=//p' "$installed_unit")"
  "${command[@]}" > "$work/server.out" 2>&1 &
  check "the unit's command line serves /ping" serves
  check "an upload lands in the folder" upload_to p1
fi

echo "package checks: $passed passed, $failed failed"
((failed == 0))
