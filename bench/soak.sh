#!/usr/bin/env bash
# Soak run: skelvd at a 1-second update interval against the loopback test
# server for SOAK_SECONDS (default 600). The server restarts every SOAK_RESTART
# seconds (default 20), each time in the next of four behaviours: plain; aborting
# every connection's TCP stream 5 s after it opened; sending garbage after the
# login; cutting a frame in half and aborting right after the login.
#
# Reports snapshots pushed (daemon) and received (server), connections and
# logins, the daemon's resident memory at start, after one minute and at the end,
# and whether it crashed. Exits 1 on a crash, an unclean exit or no snapshot received.
#
#   bench/soak.sh [build-dir]        (default build/release when built, else build/dev)
#   SOAK_SECONDS=60 bench/soak.sh    the short version the integration tests run
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SOAK_SECONDS:-600}
restart=${SOAK_RESTART:-20}
build=${1:-}
if [[ -z $build ]]; then
  build=$top/build/release
  [[ -x $build/src/daemon/skelvd ]] || build=$top/build/dev
fi
skelvd=${SKELVD:-$build/src/daemon/skelvd}
[[ -x $skelvd ]] || { echo "soak: no skelvd at $skelvd" >&2; exit 2; }
python=/usr/bin/python3
work=$(mktemp -d /tmp/skelv-soak.XXXXXX)
events=$work/events.jsonl
: > "$events"

bus_pid= daemon_pid= server_pid= sampler_pid=
cleanup() {
  set +e
  for p in $sampler_pid $server_pid $daemon_pid $bus_pid; do kill "$p" 2>/dev/null; done
  for p in $sampler_pid $server_pid $daemon_pid $bus_pid; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

address=unix:path=$work/bus
dbus-daemon --config-file="$top/packaging/local-bus.conf" --address="$address" --nofork --nopidfile \
  2>"$work/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [[ -S $work/bus ]] && break; sleep 0.05; done

port=$($python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
phases=("" "--drop-after 5" "--garbage --huge-bytes 0" "--truncate-after-login")

start_server() {
  # shellcheck disable=SC2086  # the phase's options are separate words
  $python "$top/tests/server/skelv_test_server.py" --port "$port" --events "$events" $1 \
    > "$work/server.out" 2>>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^READY' "$work/server.out" 2>/dev/null && return; sleep 0.05; done
  echo "soak: the test server did not start: $(cat "$work/server.err")" >&2
  exit 2
}

mkdir -p "$work/prefs"
cat > "$work/prefs/com.brevik.SkelvDaemon.plist" <<EOT
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>startAtLaunch</key><true/>
<key>serverAddress</key><string>127.0.0.1</string>
<key>serverPort</key><integer>$port</integer>
<key>updateInterval</key><integer>1</integer>
</dict></plist>
EOT

start_server "${phases[0]}"
DBUS_SYSTEM_BUS_ADDRESS=$address SKELV_PREFS_DIR=$work/prefs SKELV_LOG_STDERR=1 \
  SKELV_ADDRESS_TEST_URL=http://127.0.0.1:9 SKELV_ACCOUNT_CHECK_URL=http://127.0.0.1:9 \
  "$skelvd" 2>"$work/skelvd.log" >/dev/null &
daemon_pid=$!
started=$(date +%s)

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$daemon_pid/status" 2>/dev/null || echo 0; }
(
  sleep 2  # past start-up
  while kill -0 "$daemon_pid" 2>/dev/null; do
    echo "$(( $(date +%s) - started )) $(rss)" >> "$work/rss.txt"
    sleep 5
  done
) &
sampler_pid=$!

echo "soak: ${seconds}s, server on 127.0.0.1:$port restarting every ${restart}s; files in $work" >&2
crashed=no
phase=0
next_restart=$restart
while :; do
  elapsed=$(( $(date +%s) - started ))
  (( elapsed >= seconds )) && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then crashed=yes; break; fi
  if (( elapsed >= next_restart )); then
    next_restart=$(( next_restart + restart ))
    kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
    phase=$(( (phase + 1) % ${#phases[@]} ))
    start_server "${phases[$phase]}"
  fi
  sleep 0.5
done

rss_end=$(rss)
exit_status=none
if [[ $crashed == no ]]; then
  kill -TERM "$daemon_pid"
  for _ in $(seq 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  set +e; wait "$daemon_pid"; exit_status=$?; set -e
else
  set +e; wait "$daemon_pid"; exit_status=$?; set -e
fi
daemon_pid=
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=

sent=$(sed -n 's/.*after pushing \([0-9]*\) snapshots.*/\1/p' "$work/skelvd.log" | tail -n1)
received=$(grep -c '"dir": "in", "event": "monitor:push"' "$events" || true)
connections=$(grep -c '"type": "open"' "$events" || true)
logins=$(grep -c 'Login succeed!' "$work/skelvd.log" || true)
sanitizer=$(grep -c 'ERROR: AddressSanitizer\|runtime error:' "$work/skelvd.log" || true)
rss_start=$(awk 'NR == 1 {print $2}' "$work/rss.txt")
rss_1min=$(awk '$1 >= 60 {print $2; exit}' "$work/rss.txt")
rss_max=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$work/rss.txt")
[[ $exit_status == 0 && $sanitizer == 0 ]] || crashed=yes

tee "$work/summary.txt" <<EOT
soak: duration ${seconds}s, server restarts every ${restart}s, skelvd $skelvd
pushes sent:     ${sent:-unknown}
pushes received: $received
connections:     $connections (reconnects: $(( connections > 0 ? connections - 1 : 0 ))), logins: $logins
rss kB:          start ${rss_start:-?}, after 1 min ${rss_1min:-n/a}, end ${rss_end:-?}, max ${rss_max:-?}
crash:           $crashed (exit status $exit_status, sanitizer reports $sanitizer)
EOT
[[ $crashed == no && $received -gt 0 ]]
