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
#     e: 1 database x 20,000 documents, 10% with a 50 KB attachment (stored
#        with its content; bench/baseline stores the stubs only)
# Every database also has 10% deleted rows, one design document and 1% of
# documents with two leaf revisions. Environment: BUILD_DIR (default
# build-bench, configured with -DDRAVIK_BUILD_BENCHMARKS=ON), DRAVIK_BIN (the
# dravik to measure, default $BUILD_DIR/dravik), WORKERS (4),
# CONCURRENCY (3), REPEAT (1: runs of each program, alternating; the run of
# median CPU is shown, memory is the peak of all), WORK_ROOT (/dev/shm),
# KEEP=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
bin=${DRAVIK_BIN:-$build/dravik}
workers=${WORKERS:-4}
concurrency=${CONCURRENCY:-3}
repeat=${REPEAT:-1}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"

[ $# -ge 1 ] || { sed -n '2,23p' "$0"; exit 2; }

run_one() {
  local name=$1 data
  case $name in
    a) data=(--dbs 1 --docs 100000) ;;
    b) data=(--dbs 1000 --docs 100) ;;
    c) data=(--dbs 1 --docs 1000000) ;;
    d) data=(--dbs 10000 --docs 5) ;;
    e) data=(--dbs 1 --docs 20000 --attachments 0.1 --attachment-size 51200) ;;
    *) echo "unknown scenario $name" >&2; return 2 ;;
  esac
  data+=(--doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01)
  local work
  # tmpfs by default: the files of a run are many and small, and a loaded
  # disk would time its metadata rather than the programs.
  work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
  start_couch_server "$work" "${data[@]}" --threads 2
  # shellcheck disable=SC2064
  trap "kill $server 2>/dev/null || true; [ -n \"${KEEP:-}\" ] || rm -rf '$work'" RETURN
  local expected
  expected=$("$build/bench/couch_server" "${data[@]}" --expect)
  write_job_files "$work" "$work/dravik" "$workers" "$concurrency"

  echo "== scenario $name: ${data[*]} (live documents: $expected; runs: $repeat)"
  cat >"$work/check.py" <<'PY'
import json, os, re, sys
work, tool, run, expected = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out = f"{work}/{tool}"
stored = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs if f.endswith(".json.gz"))
if tool == "dravik":
    # Every summary complete and the saved documents add up.
    summaries = [os.path.join(d, "summary.yaml") for d, _, fs in os.walk(out) if "summary.yaml" in fs]
    texts = [open(p).read() for p in summaries]
    complete = sum(bool(re.search(r"^complete: true$", t, re.M)) for t in texts)
    docs = sum(int(re.search(r"^saved_docs: (\d+)$", t, re.M).group(1)) for t in texts)
    dbs = len([d for d in os.listdir(out)])
    ok = complete == len(summaries) == dbs and docs == expected
    note = f"{complete}/{len(summaries)} summaries complete, {docs}/{expected} documents"
else:
    docs = int(re.search(r"documents (\d+)", open(f"{work}/baseline.{run}.out").read()).group(1))
    ok = docs == expected
    note = f"{docs}/{expected} documents"
start, end = map(float, open(f"{work}/{tool}.{run}.wall").read().split())
user, sys_, rss = open(f"{work}/{tool}.{run}.time").read().split()[-3:]
with open(f"{work}/{tool}.results", "a") as f:
    f.write(json.dumps(dict(docs=docs, stored=stored, wall=end - start, user=float(user), sys=float(sys_),
                            rss=int(rss), ok=ok, note=note)) + "\n")
PY
  local run start end
  for run in $(seq 1 "$repeat"); do
    rm -rf "$work/dravik" "$work/state" "$work/baseline"
    start=$(date +%s.%N)
    DRAVIK_STATE_DIR="$work/state" /usr/bin/time -f "%U %S %M" -o "$work/dravik.$run.time" \
      "$bin" "$work/dravik.yaml" "$work/secrets.yaml" >"$work/dravik.$run.log"
    end=$(date +%s.%N)
    echo "$start $end" >"$work/dravik.$run.wall"
    python3 "$work/check.py" "$work" dravik "$run" "$expected"

    start=$(date +%s.%N)
    # shellcheck disable=SC2046
    /usr/bin/time -f "%U %S %M" -o "$work/baseline.$run.time" "$build/bench/baseline" "http://127.0.0.1:$port" \
      "$work/baseline" $(baseline_args "$workers" "$concurrency") >"$work/baseline.$run.out"
    end=$(date +%s.%N)
    echo "$start $end" >"$work/baseline.$run.wall"
    python3 "$work/check.py" "$work" baseline "$run" "$expected"
  done

  python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]

def figures(tool):
    runs = [json.loads(line) for line in open(f"{work}/{tool}.results")]
    # The run of median CPU stands for the tool; memory is the worst seen.
    runs.sort(key=lambda r: r["user"] + r["sys"])
    r = runs[len(runs) // 2]
    cpu = r["user"] + r["sys"]
    per_gb = cpu / (r["stored"] / 1e9) if r["stored"] else float("nan")
    rss = max(x["rss"] for x in runs) / 1024
    cpus = " ".join(f"{x['user'] + x['sys']:.2f}" for x in runs)
    print(f"{tool:9s} docs/s {r['docs'] / r['wall']:9.0f}  MB/s stored {r['stored'] / 1e6 / r['wall']:7.1f}  "
          f"cpu {cpu:7.2f} s (user {r['user']:.2f} sys {r['sys']:.2f}; runs {cpus})  cpu s/GB stored {per_gb:7.1f}  "
          f"peak RSS {rss:6.1f} MB  wall {r['wall']:6.2f} s  stored {r['stored'] / 1e6:.1f} MB")
    bad = [x["note"] for x in runs if not x["ok"]]
    print(f"{'':9s} complete: {'every run' if not bad else 'INCOMPLETE: ' + '; '.join(bad)} ({runs[-1]['note']})")
    return per_gb, not bad

d, ok_d = figures("dravik")
b, ok_b = figures("baseline")
print(f"ratio dravik/baseline cpu per GB: {d / b:.2f}")
sys.exit(0 if ok_d and ok_b else 1)
PY
}

server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT
status=0
for scenario in "$@"; do run_one "$scenario" || status=1; done
exit $status
