#!/usr/bin/env bash
# Skelv developer entry point. On a fresh Debian 12 machine:
#   ./dev.sh run    install what is missing, build, run skelvd on safe local defaults
#   ./dev.sh test   install what is missing, build, run every test (sanitizers, integration, fuzz)
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

apt_packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libasio-dev libplist-dev libplist-utils zlib1g-dev libssl-dev openssl libsdbus-c++-dev libsystemd-dev
  libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-daemon dbus-bin libglib2.0-bin python3 python3-websockets python3-autobahn nodejs npm
)

log() { printf '==> %s\n' "$*" >&2; }

install_missing() {
  local missing=()
  for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # npm may come from outside Debian (then dpkg does not know it).
  if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null; then
    missing=("${missing[@]/npm}")
  fi
  local want=()
  for p in "${missing[@]}"; do [[ -n $p ]] && want+=("$p"); done
  if ((${#want[@]})); then
    log "installing: ${want[*]}"
    local sudo=""; [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${want[@]}"
  fi
  # Test peers from npm, pinned by the lock file.
  if [[ -f tests/peers/package-lock.json && ! -d tests/peers/node_modules ]]; then
    log "installing npm test peers"
    (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

jobs=$(nproc)

build() { # preset [targets...]
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" ${1:+--target "$@"}
}

cmd_test() {
  install_missing
  local preset=dev
  [[ ${CI:-} == true ]] && preset=ci
  log "building ($preset: AddressSanitizer + UndefinedBehaviorSanitizer)"
  build "$preset"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  log "unit tests"
  ctest --preset "$preset" -L unit -j "$jobs"
  log "integration tests"
  ctest --preset "$preset" -L integration -j 1
  log "fuzzing (${SKELV_FUZZ_SECONDS:=60} s per target)"
  build fuzz fuzzers
  scripts/run-fuzzers.sh build/fuzz "$SKELV_FUZZ_SECONDS"
  log "all tests passed"
}

cmd_run() {
  install_missing
  build release
  exec scripts/run-local.sh build/release
}

case ${1:-} in
  run) cmd_run ;;
  test) cmd_test ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
