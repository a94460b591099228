#!/usr/bin/env bash
# Restore against bench/couch_server (a generated CouchDB look-alike on
# loopback whose `_bulk_docs` accepts and counts): dravik backs the data up to
# tmpfs, then dravik-restore writes it all back into the same databases
# (--into-existing: the look-alike's databases always hold documents). Prints
# CPU per document and peak resident memory of both, and checks that the
# server accepted every stored document.
#   bench/run_restore.sh <a|c|d> [more scenarios...]
#     a: 1 database x 100,000 documents of ~1 KB
#     c: 1 database x 1,000,000 documents
#     d: 10,000 databases x 5 documents
# Environment: BUILD_DIR (default build-bench, configured with
# -DDRAVIK_BUILD_BENCHMARKS=ON), WORKERS (4), CONCURRENCY (3), JOBS (restore
# --jobs, default 4), WORK_ROOT (/dev/shm), KEEP=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
workers=${WORKERS:-4}
concurrency=${CONCURRENCY:-3}
jobs=${JOBS:-4}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"

[ $# -ge 1 ] || { sed -n '2,16p' "$0"; exit 2; }

run_one() {
  local name=$1 data
  case $name in
    a) data=(--dbs 1 --docs 100000) ;;
    c) data=(--dbs 1 --docs 1000000) ;;
    d) data=(--dbs 10000 --docs 5) ;;
    *) echo "unknown scenario $name" >&2; return 2 ;;
  esac
  data+=(--doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01)
  local work
  work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
  start_couch_server "$work" "${data[@]}" --threads 2
  # shellcheck disable=SC2064
  trap "kill $server 2>/dev/null || true; [ -n \"${KEEP:-}\" ] || rm -rf '$work'" RETURN
  local expected
  expected=$("$build/bench/couch_server" "${data[@]}" --expect)
  write_job_files "$work" "$work/out" "$workers" "$concurrency"
  echo "== scenario $name: ${data[*]} (live documents: $expected)"

  local start end
  start=$(date +%s.%N)
  DRAVIK_STATE_DIR="$work/state" /usr/bin/time -f "%U %S %M" -o "$work/backup.time" \
    "$build/dravik" "$work/dravik.yaml" "$work/secrets.yaml" >"$work/backup.log"
  end=$(date +%s.%N)
  echo "$start $end" >"$work/backup.wall"

  # The server's own CPU over the restore: with both programs on one machine,
  # their sum against the cores tells whether the machine was the limit.
  server_cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
  local server_before
  server_before=$(server_cpu_ticks)
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M" -o "$work/restore.time" "$build/dravik-restore" "$work/out" \
    --to "http://127.0.0.1:$port" --into-existing --jobs "$jobs" >"$work/restore.log" 2>"$work/restore.err" || {
    echo "dravik-restore failed:"; tail -5 "$work/restore.log" "$work/restore.err"; return 1; }
  end=$(date +%s.%N)
  echo "$start $end" >"$work/restore.wall"
  echo "$(( $(server_cpu_ticks) - server_before )) $(getconf CLK_TCK) $(nproc)" >"$work/server.cpu"
  curl -sf "http://127.0.0.1:$port/_bulk_docs_count" >"$work/accepted.json"

  python3 - "$work" "$expected" <<'PY'
import json, sys
work, expected = sys.argv[1], int(sys.argv[2])
accepted = json.load(open(f"{work}/accepted.json"))["docs"]
figures = {}
for step in ("backup", "restore"):
    start, end = map(float, open(f"{work}/{step}.wall").read().split())
    user, sys_, rss = open(f"{work}/{step}.time").read().split()[-3:]
    cpu = float(user) + float(sys_)
    figures[step] = cpu / expected
    print(f"{step:8s} docs/s {expected / (end - start):9.0f}  cpu {cpu:7.2f} s (user {float(user):.2f} sys {float(sys_):.2f})  "
          f"cpu us/doc {cpu / expected * 1e6:6.2f}  peak RSS {int(rss) / 1024:6.1f} MB  wall {end - start:6.2f} s")
print(f"ratio restore/backup cpu per document: {figures['restore'] / figures['backup']:.2f}")
ticks, hz, cores = map(int, open(f"{work}/server.cpu").read().split())
start, end = map(float, open(f"{work}/restore.wall").read().split())
restore_cpu = sum(map(float, open(f"{work}/restore.time").read().split()[-3:-1]))
print(f"server cpu during the restore {ticks / hz:.2f} s; restore + server {restore_cpu + ticks / hz:.2f} s "
      f"of {cores} cores x {end - start:.2f} s wall = {cores * (end - start):.2f} s")
print(f"documents accepted by the server: {accepted}/{expected}")
sys.exit(0 if accepted == expected else 1)
PY
}

server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT
status=0
for scenario in "$@"; do run_one "$scenario" || status=1; done
exit $status
