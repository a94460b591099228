#!/usr/bin/env bash
# Whole runs at scale against bench/couch_server (a generated CouchDB
# look-alike on loopback): dravik first, then bench/baseline (the least-work
# backup with the same libraries, page sizes, batches and concurrency), on the
# same server. Prints, for each, documents per second, MB per second stored,
# CPU seconds (user + sys of the process) per GB stored and peak resident
# memory, then the dravik/baseline ratio of CPU per GB; and checks that both
# runs stored every live document.
#   bench/run_scale.sh <a|b|c|d> [more scenarios...]
#     a: 1 database x 100,000 documents of ~1 KB
#     b: 1,000 databases x 100 documents
#     c: 1 database x 1,000,000 documents
#     d: 10,000 databases x 5 documents
# Every database also has 10% deleted rows, one design document and 1% of
# documents with two leaf revisions. Environment: BUILD_DIR (default
# build-bench, configured with -DDRAVIK_BUILD_BENCHMARKS=ON), WORKERS (4),
# CONCURRENCY (3), WORK_ROOT (/dev/shm), KEEP=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
workers=${WORKERS:-4}
concurrency=${CONCURRENCY:-3}
target=2000 min_limit=2000 max_limit=10000 initial_delta=50 alpha=0.2

[ $# -ge 1 ] || { sed -n '2,18p' "$0"; exit 2; }

run_one() {
  local name=$1 data
  case $name in
    a) data=(--dbs 1 --docs 100000) ;;
    b) data=(--dbs 1000 --docs 100) ;;
    c) data=(--dbs 1 --docs 1000000) ;;
    d) data=(--dbs 10000 --docs 5) ;;
    *) echo "unknown scenario $name" >&2; return 2 ;;
  esac
  data+=(--doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01)
  local work
  # tmpfs by default: the files of a run are many and small, and a loaded
  # disk would time its metadata rather than the programs.
  work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
  "$build/bench/couch_server" "${data[@]}" --threads 2 >"$work/server.out" &
  server=$!
  # shellcheck disable=SC2064
  trap "kill $server 2>/dev/null || true; [ -n \"${KEEP:-}\" ] || rm -rf '$work'" RETURN
  for _ in $(seq 1 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(awk '/^port /{print $2}' "$work/server.out")
  local expected
  expected=$("$build/bench/couch_server" "${data[@]}" --expect)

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
    value: file://$work/dravik/
predictors:
  - name: default
    target_non_deleted: $target
    initial_delta: $initial_delta
    min_limit: $min_limit
    max_limit: $max_limit
    alpha: $alpha
jobs:
  - name: bench
    cluster: bench
    target: out
    workers: $workers
    concurrency: $concurrency
    db_selector:
      - name: all
YAML
  echo "[]" >"$work/secrets.yaml"

  echo "== scenario $name: ${data[*]} (live documents: $expected)"
  local start end
  start=$(date +%s.%N)
  DRAVIK_STATE_DIR="$work/state" /usr/bin/time -f "%U %S %M" -o "$work/dravik.time" \
    "$build/dravik" "$work/dravik.yaml" "$work/secrets.yaml" >"$work/dravik.log"
  end=$(date +%s.%N)
  echo "$start $end" >"$work/dravik.wall"

  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M" -o "$work/baseline.time" "$build/bench/baseline" "http://127.0.0.1:$port" \
    "$work/baseline" --workers "$workers" --concurrency "$concurrency" --target $target \
    --initial-delta $initial_delta --min $min_limit --max $max_limit --alpha $alpha >"$work/baseline.out"
  end=$(date +%s.%N)
  echo "$start $end" >"$work/baseline.wall"

  python3 - "$work" "$expected" <<'PY'
import os, re, sys
work, expected = sys.argv[1], int(sys.argv[2])

def stored_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs if f.endswith(".json.gz"))

def figures(tool, docs):
    start, end = map(float, open(f"{work}/{tool}.wall").read().split())
    user, sys_, rss = open(f"{work}/{tool}.time").read().split()[-3:]
    cpu, wall, stored = float(user) + float(sys_), end - start, stored_bytes(f"{work}/{tool}")
    per_gb = cpu / (stored / 1e9) if stored else float("nan")
    print(f"{tool:9s} docs/s {docs / wall:9.0f}  MB/s stored {stored / 1e6 / wall:7.1f}  "
          f"cpu {cpu:7.2f} s (user {float(user):.2f} sys {float(sys_):.2f})  cpu s/GB stored {per_gb:7.1f}  "
          f"peak RSS {int(rss) / 1024:6.1f} MB  wall {wall:6.2f} s  stored {stored / 1e6:.1f} MB")
    return per_gb

# dravik: every summary complete and the saved documents add up.
summaries = [os.path.join(d, "summary.yaml") for d, _, fs in os.walk(f"{work}/dravik") if "summary.yaml" in fs]
complete = saved = 0
for path in summaries:
    text = open(path).read()
    complete += bool(re.search(r"^complete: true$", text, re.M))
    saved += int(re.search(r"^saved_docs: (\d+)$", text, re.M).group(1))
dbs = len(os.listdir(f"{work}/baseline"))
base_docs = int(re.search(r"documents (\d+)", open(f"{work}/baseline.out").read()).group(1))
d = figures("dravik", saved)
b = figures("baseline", base_docs)
print(f"ratio dravik/baseline cpu per GB: {d / b:.2f}")
ok_d = complete == len(summaries) == dbs and saved == expected
ok_b = base_docs == expected
print(f"complete: dravik {complete}/{len(summaries)} summaries complete, {saved}/{expected} documents "
      f"{'OK' if ok_d else 'INCOMPLETE'}; baseline {base_docs}/{expected} documents {'OK' if ok_b else 'INCOMPLETE'}")
sys.exit(0 if ok_d and ok_b else 1)
PY
}

server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT
status=0
for scenario in "$@"; do run_one "$scenario" || status=1; done
exit $status
