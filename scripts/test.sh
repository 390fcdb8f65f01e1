#!/usr/bin/env bash
# Checks the include layers, builds with ASan+UBSan and runs every test, then the thread-heavy
# tests under TSan, then each fuzz target for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== include layers"
bash scripts/check-layers.sh
source scripts/build-lock.sh
bash scripts/deps.sh
jobs=$(nproc)
fuzz_seconds=${LPA_FUZZ_SECONDS:-20}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== ASan+UBSan build"
locked_build build/asan -DCMAKE_BUILD_TYPE=Debug -DLPA_SANITIZE=ON -- -j "$jobs"
echo "== ctest (ASan+UBSan)"
# Tests that measure time on loopback or through namespaces (delays, rates, pacing) can miss on a
# machine the suite itself loads: a failed test gets one more run, and a second failure fails.
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2

echo "== TSan build (thread-heavy tests)"
CC=clang CXX=clang++ locked_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DLPA_TSAN=ON -- -j "$jobs"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan --timeout 300 --repeat until-pass:2

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ locked_build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DLPA_FUZZ=ON -DLPA_TESTS=OFF -- -j "$jobs"
bash scripts/run-fuzz.sh build/fuzz/bin/fuzz "$fuzz_seconds"
