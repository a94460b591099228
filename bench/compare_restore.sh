#!/usr/bin/env bash
# Restores with dravik-restore builds against bench/restore_baseline, their
# runs interleaved: on a shared machine single runs minutes apart move by a
# fifth or more, so only runs taken turn about are worth comparing.
#   bench/compare_restore.sh [--dbs N] [--docs M] [--runs K] [--jobs "1 4"]
#                            [--connections "4 1"] [--delay-ms D] DRAVIK_RESTORE...
# Starts one bench/couch_server (N databases of M ~1 KB documents, 10%
# deleted rows, one design document, 1% conflicts; defaults 1 and 100000)
# whose `_bulk_docs` parses, counts and answers `[]` (after D ms with
# --delay-ms), backs it up once with dravik, then K times (default 5) runs
# every given dravik-restore with every --jobs value (default "1 4") and the
# baseline with every --connections value (default 4) in turn, each into the
# same server. Prints per program the medians of documents per second, CPU
# (user + sys), wall seconds, minor page faults and peak RSS, and the ratio
# of each to the baseline with the first connections value; fails unless
# every run got every document in. The backup is synced before the rounds.
# Environment: BUILD_DIR (default build-bench, configured with
# -DDRAVIK_BUILD_BENCHMARKS=ON; its dravik makes the backup), WORK_ROOT
# (/dev/shm; a directory on disk reads the backup from there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"
dbs=1 docs=100000 runs=5 jobs_list="1 4" connections_list=4 server_extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --dbs) dbs=$2; shift 2 ;;
    --docs) docs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs_list=$2; shift 2 ;;
    --connections) connections_list=$2; shift 2 ;;
    --delay-ms) server_extra=(--bulk-docs-delay-ms "$2"); shift 2 ;;
    -*) sed -n '2,18p' "$0"; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '2,18p' "$0"; exit 2; }

work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
data=(--dbs "$dbs" --docs "$docs" --doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01)
start_couch_server "$work" "${data[@]}" --threads 2 "${server_extra[@]}"
expected=$("$build/bench/couch_server" "${data[@]}" --expect)
write_job_files "$work" "$work/out" 4 3
DRAVIK_STATE_DIR="$work/state" "$build/dravik" "$work/dravik.yaml" "$work/secrets.yaml" >"$work/backup.log"
# The backup's write-back would otherwise run beside the first rounds on a
# disk (about 12 MB still dirty right after a backup of 100,000 documents).
sync
echo "== restore of $dbs databases x $docs documents ($expected stored), $runs rounds," \
  "backup in ${WORK_ROOT:-/dev/shm}${server_extra[*]:+, ${server_extra[*]}}"

accepted() { curl -sf "http://127.0.0.1:$port/_bulk_docs_count" | python3 -c 'import json,sys; print(json.load(sys.stdin)["docs"])'; }
# run_one LABEL COMMAND...: one timed run; its figures go to the results.
run_one() {
  local label=$1 before
  shift
  before=$(accepted)
  # Wall time from the clock, not time's %e: its hundredths are a tenth of
  # a run of 0.1 s.
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%U %S %R %M" -o "$work/t" "$@" >"$work/run.log" 2>&1 || {
    echo "$label failed:"; tail -5 "$work/run.log"; exit 1; }
  end=$(date +%s%N)
  local got=$(( $(accepted) - before ))
  [ "$got" -eq "$expected" ] || { echo "$label: the server got $got of $expected documents"; exit 1; }
  read -r user system minor rss <"$work/t"
  echo "$label $user $system $(( (end - start) / 1000 )) $minor $rss" >>"$work/results"
}

for _ in $(seq 1 "$runs"); do
  i=0
  for bin in "$@"; do
    for jobs in $jobs_list; do
      run_one "$i:$jobs" "$bin" "$work/out" --to "http://127.0.0.1:$port" --into-existing --jobs "$jobs"
    done
    i=$((i + 1))
  done
  for connections in $connections_list; do
    run_one "baseline:$connections" "$build/bench/restore_baseline" "$work/out" "http://127.0.0.1:$port" \
      --connections "$connections"
  done
done

python3 - "$work/results" "$expected" "${connections_list%% *}" "$@" <<'PY'
import collections, statistics, sys
results, expected, first, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
runs = collections.defaultdict(list)
order = []
for line in open(results):
    who, user, system, elapsed, minor, rss = line.split()
    if who not in runs:
        order.append(who)
    runs[who].append((float(user) + float(system), int(elapsed) / 1e6, int(minor), int(rss)))
def med(who, k):
    return statistics.median(r[k] for r in runs[who])
base_rate = expected / med(f"baseline:{first}", 1)
base_cpu = med(f"baseline:{first}", 0)
for who in order:
    if who.startswith("baseline:"):
        label = f"baseline, {who.split(':')[1]} connections"
    else:
        index, jobs = who.split(":")
        label = f"{bins[int(index)]} --jobs {jobs}"
    rate = expected / med(who, 1)
    cpu = med(who, 0)
    print(f"{label[-60:]:60s} docs/s {rate:8.0f} ({rate / base_rate:4.2f})  cpu {cpu:6.2f} s ({cpu / base_cpu:4.2f})  "
          f"wall {med(who, 1):6.3f} s  minor faults {med(who, 2):8.0f}  peak RSS {med(who, 3) / 1024:6.1f} MB  "
          f"cpu runs {' '.join(f'{r[0]:.2f}' for r in runs[who])}")
PY
