#!/usr/bin/env bash
# Peak resident memory of one worker, of dravik-verify and of dravik-restore
# for each shape of answer and object (docs/performance.md, "Memory by
# shape"): the real binaries against loopback peers from memory_shapes.py,
# measured with /usr/bin/time. Needs python3 and /usr/bin/time.
#   bench/memory_shapes.sh
# Environment: BUILD_DIR (default build), WORK_ROOT (default /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
work=$(mktemp -d "${WORK_ROOT:-/tmp}/dravik-memory.XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
peers=$here/bench/memory_shapes.py
printf -- "- name: t\n  login: a\n  pass: b\n" >"$work/secrets.yaml"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 50); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1)).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# backup <label> <docs> <each> <shape> <workers>
backup() {
  local port pid
  port=$(free_port)
  python3 "$peers" couch "$port" "$2" "$3" "$4" & pid=$!
  wait_port "$port"
  rm -rf "$work/out" "$work/state" && mkdir -p "$work/state"
  cat >"$work/config.yaml" <<EOC
clusters: [{name: local, url: "http://127.0.0.1:$port/"}]
db_selectors: [{name: all, regex: [".*"]}]
targets: [{name: out, type: local, value: "file://$work/out/"}]
options: [{name: default, retry_attempts: 0}]
predictors: [{name: p, target_non_deleted: 1000, min_limit: 1000, max_limit: 1000}]
jobs: [{name: nightly, cluster: local, target: out, secret: t, predictor: p, workers: $5, db_selector: [{name: all}]}]
EOC
  DRAVIK_STATE_DIR=$work/state /usr/bin/time -f "$1: dravik peak %M kB" \
    "$build/dravik" "$work/config.yaml" "$work/secrets.yaml" 2>&1 | grep -E "peak|larger than" | sed "s/\x1b\[[0-9;]*m//g" | cut -c1-160
  kill "$pid"
}

# readers <label> <docs> <each> <shape>
readers() {
  local port pid
  rm -rf "$work/backup"
  python3 "$peers" backup "$work/backup" "$2" "$3" "$4"
  /usr/bin/time -f "$1: dravik-verify peak %M kB" "$build/dravik-verify" "$work/backup" 2>&1 >/dev/null | grep peak
  port=$(free_port)
  python3 "$peers" target "$port" & pid=$!
  wait_port "$port"
  /usr/bin/time -f "$1: dravik-restore peak %M kB" "$build/dravik-restore" "$work/backup" \
    --to "http://127.0.0.1:$port" --create --secrets "$work/secrets.yaml" --secret t 2>&1 >/dev/null | grep peak
  kill "$pid"
}

backup "1000 documents of 250 KB (a 250 MB answer)" 1000 250000 plain 1
backup "2 batches of 125 MB, 2 workers" 2000 125000 plain 2
backup "one document of one 200 MB string" 1 200000000 plain 1
backup "one document of 4 million tiny values" 1 8000000 tiny 1
backup "one document of 8 million tiny values" 1 16000000 tiny 1
backup "1000 attachments of 180 KB (a 240 MB answer with content)" 1000 180000 att 1
readers "an object of 64,000 documents, 262 MB inflated" 64000 4000 plain
readers "an object of one document of 4 million tiny values" 1 8388000 tiny
