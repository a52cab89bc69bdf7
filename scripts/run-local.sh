#!/usr/bin/env bash
# Runs skelvd in the foreground on local, unprivileged defaults: a private
# D-Bus standing in for the system bus, and settings under run/prefs.
set -euo pipefail
build=${1:?build dir}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
state=$top/run
mkdir -p "$state/prefs"

socket=$state/bus
if ((${#socket} > 100)); then  # unix socket paths are short
  socket=$(mktemp -d /tmp/skelv-run.XXXXXX)/bus
fi
if [[ -f $state/bus.pid ]] && kill -0 "$(cat "$state/bus.pid")" 2>/dev/null; then
  echo "run-local: another local run is active (bus pid $(cat "$state/bus.pid"))" >&2
  exit 1
fi
rm -f "$socket"
address=unix:path=$socket

dbus-daemon --config-file="$top/packaging/local-bus.conf" --address="$address" --nofork --nopidfile \
  2>"$state/bus.log" &
bus_pid=$!
echo "$bus_pid" > "$state/bus.pid"
daemon_pid=
cleanup() {
  set +e
  if [[ -n $daemon_pid ]]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  kill "$bus_pid" 2>/dev/null
  wait "$bus_pid" 2>/dev/null
  rm -f "$state/bus.pid" "$socket"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done
[[ -S $socket ]] || { echo "run-local: the private bus did not start" >&2; exit 1; }

ctl=$build/src/ctl/skelvctl
[[ -x $ctl ]] || ctl=skelvctl
cat >&2 <<EOT
skelvd: settings in $state/prefs, private bus at $address
  to reach it from another terminal:
    export DBUS_SYSTEM_BUS_ADDRESS=$address
    $ctl status
  or: gdbus call --address '$address' -d com.brevik.SkelvDaemon -o /com/brevik/SkelvDaemon -m com.brevik.SkelvDaemon.Status.GetAll
Ctrl-C stops skelvd and the bus.
EOT

export DBUS_SYSTEM_BUS_ADDRESS=$address
export SKELV_PREFS_DIR=$state/prefs
export SKELV_LOG_STDERR=1
"$build/src/daemon/skelvd" &
daemon_pid=$!
wait "$daemon_pid"
