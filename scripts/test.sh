#!/usr/bin/env bash
# Installs what the project needs, builds, and runs every test: the unit and
# integration tests on a normal build, the unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer. Tests run in a network namespace with loopback only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

scripts/install-deps.sh

echo "== build"
BUILD_DIR=build scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
scripts/netns-run.sh ctest --test-dir build --output-on-failure -j "$jobs"

echo "== unit tests under ASan+UBSan"
BUILD_DIR=build-asan scripts/build.sh -DDRAVIK_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  scripts/netns-run.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

echo "== concurrency tests under TSan"
BUILD_DIR=build-tsan scripts/build.sh -DDRAVIK_SANITIZE_THREADS=ON
TSAN_OPTIONS=halt_on_error=1 \
  scripts/netns-run.sh ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore
echo "== all tests passed"
