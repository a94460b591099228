#!/usr/bin/env bash
# Incremental runs against full ones, against bench/couch_server (a generated
# CouchDB look-alike on loopback whose feed grows when it is started again
# with more documents). Per round, in turn: a full run into a fresh folder
# (the job without `incremental`), then the same job with `incremental: true`
# three times into one folder: its first (full) layer, a layer after 1% more
# documents (the server started again with 1% more rows: each new row is one
# change), and a layer with no change. Prints wall time and CPU (user + sys of
# the process) of each, their ratio to the full run, and the `_changes` pages
# the unchanged run read.
#   bench/run_incremental.sh <a|d> [more scenarios...]
#     a: 1 database x 100,000 documents of ~1 KB
#     d: 10,000 databases x 5 documents (no-change runs only)
# Environment: BUILD_DIR (default build-bench, configured with
# -DDRAVIK_BUILD_BENCHMARKS=ON), REPEAT (3 rounds; medians shown), WORK_ROOT
# (/dev/shm; give a folder on a disk to measure there), KEEP=1 keeps the work,
# VS=<another dravik-run>: each layer after the first is also made by that
# binary, in turn, from the same chain (its rows marked "vs").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
repeat=${REPEAT:-3}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"

[ $# -ge 1 ] || { sed -n '2,17p' "$0"; exit 2; }

# timed NAME WORK CONFIG: runs the job once with dravik-run, recording wall
# time, CPU and peak RSS into WORK/NAME.results (bench/time_one.py: the clock
# and the kernel's account of the child only). Dirty pages of the steps before
# are written out first: an fsync on ext4 waits for the data the journal
# orders before it, so the megabytes the full layer left in the page cache
# would be counted against the small layer after it.
timed() {
  local name=$1 work=$2 config=$3 binary=${4:-$build/dravik-run} measured
  sync
  measured=$(DRAVIK_STATE_DIR="$work/state-$name" "$here/bench/time_one.py" "$work/$name.log" -- \
    "$binary" "$config" "$work/secrets.yaml" bench)
  local pages
  # A run that reads no feed leaves no changes log.
  pages=$({ find "$work/state-$name" -name changes_log.yaml -exec grep -c '^- loop_id' {} + 2>/dev/null || true; } |
    awk -F: '{s += $NF} END {print s + 0}')
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); r["pages"] = int(sys.argv[2]); print(json.dumps(r))' \
    "$measured" "$pages" >>"$work/$name.results"
  rm -rf "$work/state-$name"
}

# layer NAME WORK: the next layer of the chain in WORK; with VS, the same
# layer again by the other binary from the chain as it was before.
layer() {
  local name=$1 work=$2
  [ -z "${VS:-}" ] || { rm -rf "$work/chains.saved"; cp -a "$work/chain/dravik-chains" "$work/chains.saved"; }
  timed "$name" "$work" "$work/dravik.yaml"
  [ -n "${VS:-}" ] || return 0
  mv "$work/chain/dravik-chains" "$work/chains.after"
  cp -a "$work/chains.saved" "$work/chain/dravik-chains"
  timed "$name-vs" "$work" "$work/dravik.yaml" "$VS"
  # The chain goes on from the first binary's layer.
  rm -rf "$work/chain/dravik-chains"
  mv "$work/chains.after" "$work/chain/dravik-chains"
}

run_one() {
  local name=$1 data docs more
  case $name in
    a) docs=100000; more=101000; data=(--dbs 1) ;;
    d) docs=5; more=5; data=(--dbs 10000) ;;
    *) echo "unknown scenario $name" >&2; return 2 ;;
  esac
  data+=(--doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01 --threads 2 --chunked)
  local work
  work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
  # shellcheck disable=SC2064
  trap "kill \$server 2>/dev/null || true; [ -n \"${KEEP:-}\" ] || rm -rf '$work'" RETURN
  echo "== scenario $name: ${data[*]}, $docs documents per database, then $more (rounds: $repeat)"
  local round
  for round in $(seq 1 "$repeat"); do
    start_couch_server "$work" "${data[@]}" --docs "$docs"
    write_job_files "$work" "$work/full" 4 3
    mv "$work/dravik.yaml" "$work/full.yaml"
    rm -rf "$work/full"
    timed full "$work" "$work/full.yaml"
    write_job_files "$work" "$work/chain" 4 3
    printf 'options:\n  - name: layered\n    incremental: true\n' >>"$work/dravik.yaml"
    sed -i 's/^    target: out$/    target: out\n    options: layered/' "$work/dravik.yaml"
    rm -rf "$work/chain"
    timed first-layer "$work" "$work/dravik.yaml"
    kill "$server"; wait "$server" 2>/dev/null || true
    # The same port: a chain never continues on another cluster URL.
    start_couch_server "$work" "${data[@]}" --docs "$more" --port "$port"
    [ "$more" = "$docs" ] || layer changed "$work"
    layer unchanged "$work"
    kill "$server"; wait "$server" 2>/dev/null || true
  done
  python3 - "$work" <<'PY'
import json, os, statistics, sys
work = sys.argv[1]
def median(name, key):
    path = f"{work}/{name}.results"
    if not os.path.exists(path):
        return None
    return statistics.median(json.loads(l)[key] for l in open(path))
full_wall, full_cpu = median("full", "wall"), median("full", "cpu")
for name in ["full", "first-layer", "changed", "changed-vs", "unchanged", "unchanged-vs"]:
    wall, cpu = median(name, "wall"), median(name, "cpu")
    if wall is None:
        continue
    rss = median(name, "rss") / 1024
    pages = median(name, "pages")
    print(f"{name:12s} wall {wall:7.3f} s ({wall / full_wall:6.1%} of full)  cpu {cpu:7.3f} s "
          f"({cpu / full_cpu:6.1%} of full)  peak RSS {rss:6.1f} MB  _changes pages {pages:.0f}")
PY
}

server=
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi' EXIT
for scenario in "$@"; do run_one "$scenario"; done
