#!/usr/bin/env bash
# Installs what the project needs, builds, and runs every test: the
# integration tests against the optimised binary, the unit tests under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests again
# under ThreadSanitizer, and a short libFuzzer run of every parser. Tests run
# in a network namespace with loopback only. Each unit test is compiled once,
# in the sanitizer build, which keeps the whole run short.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

scripts/install-deps.sh

phase() { echo "== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }

phase "build"
# Release is what packagers and users build; the integration tests run the
# program built that way, so a warning that only -O3 raises stops CI.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_WERROR=ON >/dev/null
integration_targets=$(find tests/integration -name '*_test.cpp' -exec basename {} .cpp \;)
# shellcheck disable=SC2086
cmake --build build -j "$jobs" --target dravik $integration_targets
phase "integration tests"
scripts/netns-run.sh ctest --test-dir build --output-on-failure -j "$jobs" -L integration

phase "unit tests under ASan+UBSan"
# The unit tests run under the sanitizers, and so do the companion tools:
# their round-trip, chain, hostile-target and operator tests drive dravik-verify,
# dravik-restore, dravik-check, dravik-run (and the program) built here, so a
# memory fault in a tool, also on an error path, stops CI. The tools and
# their test reuse the objects the unit tests were built from.
cmake -S . -B build-asan -G Ninja -DDRAVIK_SANITIZE=ON -DDRAVIK_WERROR=ON >/dev/null
unit_targets=$(find tests/unit -name '*_test.cpp' -exec basename {} .cpp \;)
tool_tests="restore_round_trip_test restore_chain_test incremental_test restore_hostile_target_test operator_tools_test"
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $unit_targets $tool_tests
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
scripts/netns-run.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit
phase "companion tools under ASan+UBSan"
scripts/netns-run.sh ctest --test-dir build-asan --output-on-failure -R "^(${tool_tests// /|})\$"
unset ASAN_OPTIONS UBSAN_OPTIONS

phase "concurrency tests under TSan"
# Only the concurrency tests run under TSan, so only they are built there.
cmake -S . -B build-tsan -G Ninja -DDRAVIK_SANITIZE_THREADS=ON -DDRAVIK_WERROR=ON >/dev/null
tsan_targets=$(for f in tests/unit/concurrency/*_test.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
cmake --build build-tsan -j "$jobs" --target $tsan_targets
TSAN_OPTIONS=halt_on_error=1 \
  scripts/netns-run.sh ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore
phase "parsers under libFuzzer"
# A short run per target in CI; scripts/fuzz.sh with more seconds fuzzes longer.
scripts/fuzz.sh 15
phase "all tests passed"
