#!/usr/bin/env bash
# A restore of an incremental chain against a restore of one full backup of
# the same final state, in turn, against bench/couch_server (a generated
# CouchDB look-alike on loopback whose `_bulk_docs` parses, counts and
# answers `[]`). The chain: a full backup of DOCS documents, then LAYERS
# layers after the server was started again with 1% more rows each time;
# the full backup: the same job without `incremental` at the final count.
# Prints per kind the medians of wall time and CPU (user + sys) of
# dravik-restore, and the chain's ratio to the full backup.
#   bench/run_chain_restore.sh [DOCS (100000)] [LAYERS (10)]
# Environment: BUILD_DIR (default build-bench, configured with
# -DDRAVIK_BUILD_BENCHMARKS=ON), REPEAT (5), JOBS (1), WORK_ROOT (/dev/shm).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
repeat=${REPEAT:-5}
jobs=${JOBS:-1}
docs=${1:-100000}
layers=${2:-10}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"

work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
data=(--dbs 1 --doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01 --threads 2)
step=$((docs / 100))

start_couch_server "$work" "${data[@]}" --docs "$docs"
fixed_port=$port
write_job_files "$work" "$work/chain" 4 3
printf 'options:\n  - name: layered\n    incremental: true\n' >>"$work/dravik.yaml"
sed -i 's/^    target: out$/    target: out\n    options: layered/' "$work/dravik.yaml"
mv "$work/dravik.yaml" "$work/chain.yaml"
DRAVIK_STATE_DIR="$work/state" "$build/dravik-run" "$work/chain.yaml" "$work/secrets.yaml" bench >"$work/chain.log" 2>&1
count=$docs
for _ in $(seq 1 "$layers"); do
  kill "$server"; wait "$server" 2>/dev/null || true
  count=$((count + step))
  # The same port: a chain never continues on another cluster URL.
  start_couch_server "$work" "${data[@]}" --docs "$count" --port "$fixed_port"
  DRAVIK_STATE_DIR="$work/state" "$build/dravik-run" "$work/chain.yaml" "$work/secrets.yaml" bench >>"$work/chain.log" 2>&1
done
write_job_files "$work" "$work/full" 4 3
DRAVIK_STATE_DIR="$work/state" "$build/dravik-run" "$work/dravik.yaml" "$work/secrets.yaml" bench >"$work/full.log" 2>&1
echo "== restore of 1 database: a full backup of $docs documents and $layers layers of $step more each," \
  "against one full backup of $count; $repeat rounds, --jobs $jobs"
find "$work/chain" -name summary.yaml | wc -l | xargs echo "   layers stored:"

run_one() {
  local name=$1 from=$2 start end
  start=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$build/dravik-restore" "$from" --to "http://127.0.0.1:$port" \
    --into-existing --jobs "$jobs" >"$work/$name.out" 2>&1 </dev/null
  end=$(date +%s%N)
  read -r user sys rss <"$work/$name.time"
  awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v r="$rss" \
    'BEGIN { printf "{\"wall\": %.3f, \"cpu\": %.3f, \"rss\": %d}\n", (e - s) / 1e9, u + y, r }' >>"$work/$name.results"
}
for _ in $(seq 1 "$repeat"); do
  run_one chain "$work/chain"
  run_one full "$work/full"
done
tail -n 2 "$work/chain.out" | sed 's/^/   chain: /'
tail -n 1 "$work/full.out" | sed 's/^/   full:  /'
python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
def median(name, key):
    return statistics.median(json.loads(l)[key] for l in open(f"{work}/{name}.results"))
for name in ["full", "chain"]:
    print(f"{name:6s} wall {median(name, 'wall'):6.3f} s  cpu {median(name, 'cpu'):6.2f} s  "
          f"peak RSS {median(name, 'rss') / 1024:6.1f} MB")
print(f"chain / full: wall {median('chain', 'wall') / median('full', 'wall'):.2f}, "
      f"cpu {median('chain', 'cpu') / median('full', 'cpu'):.2f}")
PY
