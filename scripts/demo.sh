#!/usr/bin/env bash
# Installs what the project needs, builds dravik, starts a CouchDB-compatible
# server (pouchdb-server, in memory, on loopback) with sample databases, runs
# one backup into demo/backup, shows what was written and checks it with
# dravik-verify.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the programs: the tests are the test script's to build.
cmake --build build -j "$(nproc)" --target dravik dravik-verify >/dev/null
./build/dravik --version

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
state=$(mktemp -d)
# pouchdb-server writes its log and config into the working directory.
(cd "$state" && exec "$here/tests/peers/node_modules/.bin/pouchdb-server" --in-memory -n \
  -o 127.0.0.1 -p "$port" -c "$state/config.json") >"$state/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$state"' EXIT
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.2; done

demo/seed.sh "http://127.0.0.1:$port"
rm -rf demo/backup && mkdir -p demo/backup
sed -e "s|@PORT@|$port|" -e "s|@BACKUP_DIR@|$here/demo/backup|" demo/config.yaml.in >"$state/config.yaml"

echo "== running dravik (it exits when its one-shot timer has fired)"
./build/dravik "$state/config.yaml" demo/secrets.yaml

echo "== objects written under demo/backup"
(cd demo/backup && find . -type f | sort)
first=$(find demo/backup -name 'data-000000.json.gz' | sort | head -1)
if [ -n "$first" ]; then
  echo "== $first (decompressed, first 400 bytes)"
  gzip -dc "$first" | head -c 400; echo
fi
summary=$(find demo/backup -name summary.yaml | sort | head -1)
if [ -n "$summary" ]; then
  echo "== $summary"
  cat "$summary"
fi

echo "== dravik-verify demo/backup"
./build/dravik-verify demo/backup
