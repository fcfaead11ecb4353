#!/usr/bin/env bash
# Runs an end-to-end test that needs root (private network and mount
# namespaces, loop devices), or says why it is skipped: ctest counts exit 77
# as a skipped test.  Usage: needs_root.sh NAME COMMAND [ARG...]
name=$1
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: $name needs root for its private namespaces and loop devices; run the tests as root to include it"
  exit 77
fi
# The person's own session bus (and a Vantrel service or user manager on it)
# is never the test's: tests that need one start their own.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vantrel-test-bus
exec "$@"
