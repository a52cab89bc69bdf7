#!/bin/sh
# Builds and runs the keyed-archive benchmarks (release preset), then plistlib on the same
# document. Run from the top of the source tree.
set -e
cmake --preset release >/dev/null
cmake --build build/release --target bench_keyed_archive
bench=build/release/bench/core/bench_keyed_archive
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
doc=$(mktemp)
trap 'rm -f "$doc"' EXIT
"$bench" --export-json "$doc"
/usr/bin/python3 bench/core/plistlib_bench.py "$doc"
