#!/usr/bin/env bash
# CPU of dravik builds against each other and against bench/baseline, with
# their runs interleaved: on a shared machine single runs minutes apart move
# by a fifth or more, so only runs taken turn about are worth comparing.
#   bench/compare_cpu.sh [--dbs N] [--docs M] [--runs K] [--pin CPU] [--chunked] DRAVIK...
# Starts one bench/couch_server (N databases of M ~1 KB documents, 10%
# deleted rows, one design document, 1% conflicts; defaults 3000 and 5),
# then K times (default 7) runs every given dravik and the baseline in turn,
# and prints per program the median CPU (user + sys), wall seconds and minor
# page faults.
# --pin runs every program under `taskset -c CPU`; --chunked makes the server
# stream its answers with chunked transfer encoding, as CouchDB does.
# Environment: BUILD_DIR (default build-bench, configured with
# -DDRAVIK_BUILD_BENCHMARKS=ON), WORK_ROOT (/dev/shm). The job is the one of
# run_scale.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"
dbs=3000 docs=5 runs=7 pin=() server_extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --dbs) dbs=$2; shift 2 ;;
    --docs) docs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --pin) pin=(taskset -c "$2"); shift 2 ;;
    --chunked) server_extra=(--chunked); shift ;;
    -*) sed -n '2,15p' "$0"; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,15p' "$0"; exit 2; }

work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
start_couch_server "$work" --dbs "$dbs" --docs "$docs" --doc-size 1024 --deleted 0.1 --design 1 \
  --conflicts 0.01 --threads 2 "${server_extra[@]}"
write_job_files "$work" "$work/out" 4 3

echo "== $dbs databases x $docs documents, $runs rounds${pin:+, pinned: ${pin[*]}}"
for _ in $(seq 1 "$runs"); do
  i=0
  for bin in "$@"; do
    rm -rf "$work/out" "$work/state"
    DRAVIK_STATE_DIR="$work/state" /usr/bin/time -f "%U %S %e %R" -o "$work/t" "${pin[@]}" "$bin" \
      "$work/dravik.yaml" "$work/secrets.yaml" >/dev/null 2>&1
    echo "$i $(cat "$work/t")" >>"$work/results"
    i=$((i + 1))
  done
  rm -rf "$work/out"
  # shellcheck disable=SC2046
  /usr/bin/time -f "%U %S %e %R" -o "$work/t" "${pin[@]}" "$build/bench/baseline" "http://127.0.0.1:$port" "$work/out" \
    $(baseline_args 4 3) >/dev/null
  echo "baseline $(cat "$work/t")" >>"$work/results"
done

python3 - "$work/results" "$@" <<'PY'
import collections, statistics, sys
cpu, wall, faults = collections.defaultdict(list), collections.defaultdict(list), collections.defaultdict(list)
for line in open(sys.argv[1]):
    who, user, system, elapsed, minor = line.split()
    cpu[who].append(float(user) + float(system))
    wall[who].append(float(elapsed))
    faults[who].append(int(minor))
names = [(str(i), path) for i, path in enumerate(sys.argv[2:])] + [("baseline", "baseline")]
base = statistics.median(cpu["baseline"])
for key, label in names:
    c = statistics.median(cpu[key])
    print(f"{label:50.50s} cpu {c:6.2f} s  wall {statistics.median(wall[key]):6.2f} s  "
          f"ratio {c / base:4.2f}  minor faults {statistics.median(faults[key]):8.0f}  "
          f"runs {' '.join(f'{x:.2f}' for x in cpu[key])}")
PY
