#!/usr/bin/env bash
# Runs a command in a fresh network namespace that has only loopback, so a
# test that tries to reach any other address fails instead of leaving.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -r -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
