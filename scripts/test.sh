#!/usr/bin/env bash
# Installs the dependencies, builds Norvex and runs every test through CTest, twice: a normal
# build in build/, then the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/, where any sanitizer report (a leak included) fails the run.
# NORVEX_SANITIZE=0 skips the sanitizer pass (a quicker local run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_BUILD_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${NORVEX_SANITIZE:-1}" != 0 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_BUILD_TESTS=ON -DNORVEX_SANITIZE=ON
  cmake --build build-asan -j"$jobs"
  # A report aborts the test process, so CTest counts the test as failed. The window's tests
  # load Qt, fontconfig and their plugins, which keep caches for the life of the process; the
  # suppressions name those libraries only, never Norvex code.
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-third-party.supp:print_suppressions=0" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi
