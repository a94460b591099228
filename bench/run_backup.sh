#!/usr/bin/env bash
# Whole-run benchmark: one database of N documents (default 100,000) of about
# 1 KB on pouchdb-server (in memory, loopback), backed up once by dravik to a
# local directory. Prints documents per second, MB per second stored, CPU
# seconds and peak resident memory of dravik.
#   bench/run_backup.sh [documents]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
docs=${1:-100000}
bin=${DRAVIK_BIN:-$here/build/dravik}
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec "$here/tests/peers/node_modules/.bin/pouchdb-server" --in-memory -n -o 127.0.0.1 -p "$port" \
  -c "$work/config.json") >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.2; done
curl -sf -X PUT "http://127.0.0.1:$port/bench" >/dev/null
python3 - "$port" "$docs" <<'PY'
import json, sys, urllib.request
port, total = sys.argv[1], int(sys.argv[2])
pad = "x" * 900
for start in range(0, total, 5000):
    docs = [{"_id": "doc-%08d" % i, "n": i, "pad": pad} for i in range(start, min(total, start + 5000))]
    req = urllib.request.Request("http://127.0.0.1:%s/bench/_bulk_docs" % port, json.dumps({"docs": docs}).encode(),
                                 {"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
PY
cat >"$work/dravik.yaml" <<YAML
clusters:
  - name: bench
    url: http://127.0.0.1:$port
db_selectors:
  - name: bench
    regex: ["^bench\$"]
targets:
  - name: out
    type: local
    value: file://$work/out/
predictors:
  - name: default
    target_non_deleted: 2000
    min_limit: 2000
    max_limit: 10000
jobs:
  - name: bench
    cluster: bench
    target: out
    workers: 4
    db_selector:
      - name: bench
YAML
echo "[]" >"$work/secrets.yaml"
start=$(date +%s.%N)
DRAVIK_STATE_DIR="$work/state" /usr/bin/time -f "%U %S %M" -o "$work/time" "$bin" "$work/dravik.yaml" "$work/secrets.yaml" >"$work/dravik.log"
end=$(date +%s.%N)
read -r user sys rss <"$work/time"
bytes=$(du -sb "$work/out" | cut -f1)
python3 - "$docs" "$start" "$end" "$user" "$sys" "$rss" "$bytes" <<'PY'
import sys
docs, start, end, user, sys_, rss, stored = int(sys.argv[1]), *map(float, sys.argv[2:7]), int(sys.argv[7])
wall = end - start
cpu = user + sys_
print(f"documents: {docs}  wall: {wall:.2f} s  documents/s: {docs / wall:.0f}")
print(f"stored: {stored / 1e6:.1f} MB  MB/s: {stored / 1e6 / wall:.1f}")
print(f"cpu: {cpu:.2f} s  ({cpu / (stored / 1e9):.1f} cpu s per GB stored)")
print(f"peak resident memory: {rss / 1024:.1f} MB")
PY
grep -c "complete=true" "$work/dravik.log" | sed 's/^/databases complete: /'
