#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build and the Python package's tests
# against it, then the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (any report fails the run; these builds leave the Python package off), the thread tests
# built with ThreadSanitizer, then the fuzz targets for about a minute each (scripts/fuzz.sh;
# any finding fails the run). Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build -DQZJP2_WERROR=ON
ctest --test-dir build --output-on-failure -j"$jobs"
# The Python package against the same build; a skipped test fails too.
QZJP2_BUILD=build QZJP2_NO_SKIPS=1 /usr/bin/python3 -m pytest python/tests -q -rs

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQZJP2_SANITIZE=ON -DQZJP2_BENCH=OFF -DQZJP2_WERROR=ON
ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Data races: the tests that run handles, streams and the kernel on many threads.
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
scripts/setup.sh build-tsan -DQZJP2_TSAN=ON -DQZJP2_BENCH=OFF -DQZJP2_WERROR=ON
build-tsan/bin/qzjp2_tests --gtest_filter='*Thread*:*thread*'

scripts/fuzz.sh 60
echo "test: all passed"
