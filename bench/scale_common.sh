# shellcheck shell=bash
# Sourced by run_scale.sh and compare_cpu.sh (which set `build`, the
# benchmark build directory): the generated CouchDB look-alike and the one
# job both programs are measured with.
# shellcheck disable=SC2034,SC2154

# Page sizes of every scale run (the predictor's settings); the baseline
# reads with the same ones.
target=2000 min_limit=2000 max_limit=10000 initial_delta=50 alpha=0.2

# start_couch_server WORK_DIR SERVER_ARGS...: starts bench/couch_server in the
# background and sets `server` (its pid) and `port`.
start_couch_server() {
  local dir=$1
  shift
  "$build/bench/couch_server" "$@" >"$dir/server.out" &
  server=$!
  for _ in $(seq 1 100); do grep -q '^port ' "$dir/server.out" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '/^port /{print $2}' "$dir/server.out")
}

# write_job_files WORK_DIR OUT_DIR WORKERS CONCURRENCY: dravik.yaml (every
# "db-" database of the server on $port, stored under OUT_DIR) and an empty
# secrets.yaml in WORK_DIR.
write_job_files() {
  cat >"$1/dravik.yaml" <<YAML
clusters:
  - name: bench
    url: http://127.0.0.1:$port
db_selectors:
  - name: all
    regex: ["^db-"]
targets:
  - name: out
    type: local
    value: file://$2/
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
    workers: $3
    concurrency: $4
    db_selector:
      - name: all
YAML
  echo "[]" >"$1/secrets.yaml"
}

# baseline_args WORKERS CONCURRENCY: the baseline's options for the same job.
baseline_args() {
  echo --workers "$1" --concurrency "$2" --target $target --initial-delta $initial_delta \
    --min $min_limit --max $max_limit --alpha $alpha
}
