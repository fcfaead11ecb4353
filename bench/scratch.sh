# Sourced by the benchmarks that start servers: a scratch folder in /tmp and
# the processes started for the run, both gone when the script exits.
#
#   scratch_begin NAME   sets `work` (the folder, /tmp/vantrel-bench-NAME.*)
#                        and `pids` (append each process started)

scratch_begin() {
  work=$(mktemp -d "/tmp/vantrel-bench-$1.XXXXXX")
  pids=()
  trap scratch_end EXIT
}

scratch_end() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
