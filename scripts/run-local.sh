#!/usr/bin/env bash
# Runs skelvd in the foreground on local, unprivileged defaults.
set -euo pipefail
build=${1:?build dir}
top=$(cd "$(dirname "$0")/.." && pwd)
state=$top/run
mkdir -p "$state/prefs"
export SKELV_PREFS_DIR=$state/prefs
echo "skelvd: settings in $SKELV_PREFS_DIR; Ctrl-C stops it" >&2
export SKELV_LOG_STDERR=1
exec "$build/src/daemon/skelvd"
