#!/usr/bin/env bash
# Round-trip echo against the ws echo server on loopback: our client beside ws's own client,
# client and server pinned to the same core (placement swings results several-fold).
#   bench/websocket/run-echo-bench.sh [BUILD_DIR] [CORE]
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build build/release
# --target skelv_ws_echo_bench); needs tests/peers/node_modules (npm ci in tests/peers).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
core=${2:-0}
client=$build/bench/websocket/skelv_ws_echo_bench
[[ -x $client ]] || { echo "build $client first" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# Text-like payloads: compressible the way status snapshots are, not trivially.
python3 - "$work" <<'PY'
import random, sys
random.seed(7)
words = "cpu memory disk load swap process temperature fan network interface bytes in out 0.42 17 99".split()
text = " ".join(random.choice(words) for _ in range(40000)).encode()
open(sys.argv[1] + "/1k", "wb").write(text[:1024])
open(sys.argv[1] + "/64k", "wb").write(text[:65536])
PY

# ws's default threshold: messages under 1 KiB go out uncompressed.
taskset -c "$core" node "$top/tests/peers/ws_peer.js" --threshold 1024 --lifetime 7200 >"$work/port" &
for _ in $(seq 100); do grep -q READY "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/READY/{print $2}' "$work/port")
url=ws://127.0.0.1:$port/echo

# ROWS="1k:10000 64k:1000" (payload:count) selects rows.
for row in ${ROWS:-1k:10000 64k:1000}; do
  set -- ${row/:/ }
  for inflight in 1 32; do
    for deflate in "" "--no-deflate"; do
      taskset -c "$core" "$client" "$url" "$2" "$work/$1" "$inflight" $deflate
      taskset -c "$core" node "$top/bench/websocket/ws-echo-client.js" "$url" "$2" "$work/$1" "$inflight" $deflate
    done
  done
done
