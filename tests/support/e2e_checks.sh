# Sourced by the shell end-to-end scripts: named checks that count passes and
# failures, and a wait for a condition with a deadline.
#
#   check NAME COMMAND...          runs COMMAND; a failure prints "FAILED: NAME"
#   wait_for SECONDS COMMAND...    true once COMMAND succeeds within SECONDS
passed=0
failed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
