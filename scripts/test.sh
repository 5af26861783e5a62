#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
# Every test runs twice in one process here, so none can lean on a fresh
# process for its state (GTEST_REPEAT is Google Test's --gtest_repeat).
(cd build && GTEST_REPEAT=2 ctest --output-on-failure -j"$jobs" --timeout 600)
if [ "${VLK_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLK_SANITIZE=ON -DVLK_BUILD_BENCH=OFF >/dev/null
  cmake --build build-san -j"$jobs"
  # The program owns SIGSEGV (guest traps), so ASan must leave it alone.
  export ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:allow_user_segv_handler=1:detect_leaks=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  (cd build-san && ctest --output-on-failure -j"$jobs" --timeout 900)
fi
