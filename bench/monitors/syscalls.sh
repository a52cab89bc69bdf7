#!/usr/bin/env bash
# System calls per collector update: strace -c -f over 201 and 1 updates, the
# difference divided by 200. Usage: bench/monitors/syscalls.sh BUILD_DIR [ROOT]
set -euo pipefail
build=${1:-build/release}
root=${2:-/}
loop=$build/bench/monitors/bench_collectors_update_loop
# Sums the calls column of the per-call lines of strace's summary.
count() {
  strace -f -c -o /tmp/skelv-strace.$$ "$loop" "$root" "$1" >/dev/null 2>&1
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { n += $4 } END { print n }' /tmp/skelv-strace.$$
}
one=$(count 1)
many=$(count 201)
echo "root $root: $(( (many - one) / 200 )) system calls per update ($(( many - one )) over 200 updates)"
strace -f -c -o /tmp/skelv-strace.$$ "$loop" "$root" 201 >/dev/null 2>&1
sed -n '1,40p' /tmp/skelv-strace.$$
rm -f /tmp/skelv-strace.$$
