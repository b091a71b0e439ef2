#!/usr/bin/env bash
# Builds Marrowick and runs every test: the unit and integration tests, the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a short run
# of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs="$(nproc)"

echo "== build and run all tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs")

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMARROWICK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 &&
  ctest --output-on-failure -j"$jobs" -L unit &&
  # Start-up, listeners and an orderly Ctrl+C shut-down of the sanitized program: a leak
  # or a fault makes its exit code non-zero, which these tests check.
  ctest --output-on-failure -R 'integration\.test_(startup|listeners)$')

if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs"
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}" scripts/fuzz.sh
fi
echo "== all tests passed"
