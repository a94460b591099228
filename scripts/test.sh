#!/usr/bin/env bash
# Installs what the project needs, builds, and runs every test: the unit and
# integration tests on a normal build, the unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and a short libFuzzer run of every parser. Tests run in a
# network namespace with loopback only.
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
# Only the unit tests run under the sanitizers, so only they are built there.
cmake -S . -B build-asan -G Ninja -DDRAVIK_SANITIZE=ON >/dev/null
unit_targets=$(find tests/unit -name '*_test.cpp' -exec basename {} .cpp \;)
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $unit_targets
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  scripts/netns-run.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

echo "== concurrency tests under TSan"
# Only the concurrency tests run under TSan, so only they are built there.
cmake -S . -B build-tsan -G Ninja -DDRAVIK_SANITIZE_THREADS=ON >/dev/null
tsan_targets=$(for f in tests/unit/concurrency/*_test.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
cmake --build build-tsan -j "$jobs" --target $tsan_targets
TSAN_OPTIONS=halt_on_error=1 \
  scripts/netns-run.sh ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore
echo "== parsers under libFuzzer"
# A short run per target in CI; scripts/fuzz.sh with more seconds fuzzes longer.
scripts/fuzz.sh 15
echo "== all tests passed"
