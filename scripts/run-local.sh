#!/usr/bin/env bash
# Runs skelvd in the foreground on local, unprivileged defaults: a private
# D-Bus standing in for the system bus, settings under run/prefs, and the
# loopback test monitoring server, which prints one line per snapshot it gets.
# RUN_INTERVAL sets the update interval (seconds, default 3).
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
server_pid=
http_pid=
watch_pid=
cleanup() {
  set +e
  for p in $watch_pid $daemon_pid $server_pid $http_pid; do kill "$p" 2>/dev/null; done
  for p in $watch_pid $daemon_pid $server_pid $http_pid; do wait "$p" 2>/dev/null; done
  kill "$bus_pid" 2>/dev/null
  wait "$bus_pid" 2>/dev/null
  rm -f "$state/bus.pid" "$socket"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done
[[ -S $socket ]] || { echo "run-local: the private bus did not start" >&2; exit 1; }

# Waits for "READY port=N" in a server's output file and prints N.
ready_port() {
  local port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^READY port=//p' "$1" 2>/dev/null | head -n1)
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { echo "run-local: $2 did not start: $(cat "$1" "$1.err" 2>/dev/null)" >&2; exit 1; }
  echo "$port"
}

# The monitoring server, and the address-test (and account-check) endpoint, on loopback.
: > "$state/server-events.jsonl"
/usr/bin/python3 "$top/tests/server/skelv_test_server.py" --summary --events "$state/server-events.jsonl" \
  > >(tee "$state/server.out" | sed -u '/^READY/d; s/^/server: /') 2>"$state/server.out.err" &
server_pid=$!
server_port=$(ready_port "$state/server.out" "the test server")
/usr/bin/python3 "$top/tests/server/account_check_server.py" >"$state/http.out" 2>"$state/http.out.err" &
http_pid=$!
http_port=$(ready_port "$state/http.out" "the address-test server")

ctl=$build/src/ctl/skelvctl
[[ -x $ctl ]] || ctl=skelvctl
interval=${RUN_INTERVAL:-3}
cat >&2 <<EOT
skelvd: settings in $state/prefs, log in $state/skelvd.log, private bus at $address
test server: ws://127.0.0.1:$server_port (messages in $state/server-events.jsonl)
  to reach the daemon from another terminal:
    export DBUS_SYSTEM_BUS_ADDRESS=$address
    $ctl status
  or: gdbus call --address '$address' -d com.brevik.SkelvDaemon -o /com/brevik/SkelvDaemon -m com.brevik.SkelvDaemon.Status.GetAll
Ctrl-C stops skelvd, the servers and the bus.
EOT

export DBUS_SYSTEM_BUS_ADDRESS=$address
export SKELV_PREFS_DIR=$state/prefs
export SKELV_LOG_STDERR=1
export SKELV_ADDRESS_TEST_URL=http://127.0.0.1:$http_port
export SKELV_ACCOUNT_CHECK_URL=http://127.0.0.1:$http_port
"$build/src/daemon/skelvd" 2>>"$state/skelvd.log" &
daemon_pid=$!
for _ in $(seq 100); do "$ctl" status >/dev/null 2>&1 && break; sleep 0.05; done

# Point the daemon at the test server and start its connection.
"$ctl" set serverAddress=127.0.0.1 serverPort="$server_port" updateInterval="$interval" \
  useCloudService=false startAtLaunch=true >/dev/null
"$ctl" start >/dev/null
"$ctl" watch > >(sed -u 's/^/skelvd: /') &
watch_pid=$!
wait "$daemon_pid"
