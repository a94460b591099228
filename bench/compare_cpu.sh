#!/usr/bin/env bash
# CPU of dravik builds against each other and against bench/baseline, with
# their runs interleaved: on a shared machine single runs minutes apart move
# by a fifth or more, so only runs taken turn about are worth comparing.
#   bench/compare_cpu.sh [--dbs N] [--docs M] [--runs K] [--pin CPU] DRAVIK...
# Starts one bench/couch_server (N databases of M ~1 KB documents, 10%
# deleted rows, one design document, 1% conflicts; defaults 3000 and 5),
# then K times (default 7) runs every given dravik and the baseline in turn,
# and prints per program the median CPU (user + sys) and wall seconds.
# --pin runs every program under `taskset -c CPU`. Environment: BUILD_DIR
# (default build-bench, configured with -DDRAVIK_BUILD_BENCHMARKS=ON),
# WORK_ROOT (/dev/shm). The job is the one of run_scale.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
dbs=3000 docs=5 runs=7 pin=()
while [ $# -gt 0 ]; do
  case $1 in
    --dbs) dbs=$2; shift 2 ;;
    --docs) docs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --pin) pin=(taskset -c "$2"); shift 2 ;;
    -*) sed -n '2,13p' "$0"; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,13p' "$0"; exit 2; }

work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
"$build/bench/couch_server" --dbs "$dbs" --docs "$docs" --doc-size 1024 --deleted 0.1 --design 1 \
  --conflicts 0.01 --threads 2 >"$work/server.out" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/server.out")

cat >"$work/dravik.yaml" <<YAML
clusters:
  - name: bench
    url: http://127.0.0.1:$port
db_selectors:
  - name: all
    regex: ["^db-"]
targets:
  - name: out
    type: local
    value: file://$work/out/
predictors:
  - name: default
    target_non_deleted: 2000
    initial_delta: 50
    min_limit: 2000
    max_limit: 10000
    alpha: 0.2
jobs:
  - name: bench
    cluster: bench
    target: out
    workers: 4
    concurrency: 3
    db_selector:
      - name: all
YAML
echo "[]" >"$work/secrets.yaml"

echo "== $dbs databases x $docs documents, $runs rounds${pin:+, pinned: ${pin[*]}}"
for _ in $(seq 1 "$runs"); do
  i=0
  for bin in "$@"; do
    rm -rf "$work/out" "$work/state"
    DRAVIK_STATE_DIR="$work/state" /usr/bin/time -f "%U %S %e" -o "$work/t" "${pin[@]}" "$bin" \
      "$work/dravik.yaml" "$work/secrets.yaml" >/dev/null 2>&1
    echo "$i $(cat "$work/t")" >>"$work/results"
    i=$((i + 1))
  done
  rm -rf "$work/out"
  /usr/bin/time -f "%U %S %e" -o "$work/t" "${pin[@]}" "$build/bench/baseline" "http://127.0.0.1:$port" "$work/out" \
    --workers 4 --concurrency 3 --target 2000 --min 2000 --max 10000 --initial-delta 50 --alpha 0.2 >/dev/null
  echo "baseline $(cat "$work/t")" >>"$work/results"
done

python3 - "$work/results" "$@" <<'PY'
import collections, statistics, sys
cpu, wall = collections.defaultdict(list), collections.defaultdict(list)
for line in open(sys.argv[1]):
    who, user, system, elapsed = line.split()
    cpu[who].append(float(user) + float(system))
    wall[who].append(float(elapsed))
names = [(str(i), path) for i, path in enumerate(sys.argv[2:])] + [("baseline", "baseline")]
base = statistics.median(cpu["baseline"])
for key, label in names:
    c = statistics.median(cpu[key])
    print(f"{label:50.50s} cpu {c:6.2f} s  wall {statistics.median(wall[key]):6.2f} s  "
          f"ratio {c / base:4.2f}  runs {' '.join(f'{x:.2f}' for x in cpu[key])}")
PY
