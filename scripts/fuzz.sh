#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan) into
# build-fuzz/ and runs each for a bounded time on a copy of its seed corpus,
# inside a network namespace with loopback only. Fails when a target finds a
# crash, a leak, a time-out, an out-of-memory or an UBSan report; reproducers
# and logs stay under build-fuzz/fuzz-runs/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target ...]   (default: 60 s, every target)
#
# Replay a reproducer: build-fuzz/fuzz/<target>_fuzz <file>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
build_dir=${FUZZ_BUILD_DIR:-$here/build-fuzz}
jobs=$(nproc)
# Per input: a parser slower than this is a finding, not a slow machine.
input_timeout=10
rss_limit_mb=2048

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi

# A Debug build (at -O1): assertions are part of what the fuzzer checks.
CC=clang CXX=clang++ cmake -S "$here" -B "$build_dir" -G Ninja -DDRAVIK_FUZZ=ON -DDRAVIK_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One target per core at a time: each still gets its full time, and the run
# takes a fraction of the wall time.
fuzz_one() {
  local t=$1 run="$build_dir/fuzz-runs/$1" status=0
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp -R "fuzz/corpus/$t/." "$run/corpus/"
  local args=(-max_total_time="$seconds" -rss_limit_mb="$rss_limit_mb" -timeout="$input_timeout"
              -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 -artifact_prefix="$run/artifacts/")
  if [ -f "fuzz/$t.dict" ]; then args+=(-dict="fuzz/$t.dict"); fi
  scripts/netns-run.sh "$build_dir/fuzz/${t}_fuzz" "${args[@]}" "$run/corpus" >"$run/log.txt" 2>&1 || status=$?
  echo "$status" >"$run/status"
}

echo "== fuzz ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  run="$build_dir/fuzz-runs/$t"
  status=$(cat "$run/status" 2>/dev/null || echo missing)
  echo "== $t: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb):' "$run/log.txt" | tr '\n' ' ' || true)"
  if [ "$status" != 0 ] || [ -n "$(ls -A "$run/artifacts")" ]; then
    echo "fuzz target $t failed (exit $status); log: $run/log.txt" >&2
    grep -E 'ERROR:|runtime error:|SUMMARY:|Test unit written' "$run/log.txt" | head -n 20 >&2 || true
    failed+=("$t")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzzing found nothing"
