# Sourced by the upload benchmarks: one benchmark server at a time, started
# and stopped by the script, never left running when it ends.
#
#   start OUTFILE COMMAND...   runs the server, waits up to 30 s for its
#                              "port N" line and leaves N in `port`
#   stop                       ends it and waits for it

server_pid=
start() {
  local out=$1; shift
  "$@" > "$out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    port=$(awk '/^port /{print $2; exit}' "$out")
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  echo "server did not start: $*"; cat "$out"; exit 1
}
stop() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap 'if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; fi' EXIT
