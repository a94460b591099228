#!/usr/bin/env bash
# Counts the instructions of a restore of many small databases with
# callgrind: bench/couch_server generates DBS databases of 5 documents,
# dravik backs them up to tmpfs, and dravik-restore runs under valgrind.
#   bench/profile_restore.sh [output file]   (default /tmp/restore.callgrind)
#   callgrind_annotate --inclusive=yes /tmp/restore.callgrind | head -60
# Environment: BUILD_DIR (default build-bench), DBS (2000), JOBS (4).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
out=${1:-/tmp/restore.callgrind}
# shellcheck source=bench/scale_common.sh
. "$here/bench/scale_common.sh"
work=$(mktemp -d -p "${WORK_ROOT:-/dev/shm}")
data=(--dbs "${DBS:-2000}" --docs 5 --doc-size 1024 --deleted 0.1 --design 1 --conflicts 0.01)
server=
start_couch_server "$work" "${data[@]}" --threads 2
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
write_job_files "$work" "$work/out" 4 3
DRAVIK_STATE_DIR="$work/state" "$build/dravik" "$work/dravik.yaml" "$work/secrets.yaml" >"$work/backup.log"
valgrind --tool=callgrind --callgrind-out-file="$out" "$build/dravik-restore" "$work/out" \
  --to "http://127.0.0.1:$port" --into-existing --jobs "${JOBS:-4}" >"$work/restore.log" 2>"$work/restore.err"
echo "instructions counted in $out"
