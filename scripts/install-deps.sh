#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark,
# then the npm test peers pinned by tests/peers/package-lock.json.
# Idempotent: running it twice changes nothing the second time.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl dpkg-dev file
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsimdjson-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libre2-dev libdeflate-dev libidn2-dev
  libfmt-dev libhowardhinnant-date-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-yaml python3-botocore python3-prometheus-client
  clang libclang-rt-14-dev
  iproute2 util-linux time
  lintian
)
# This machine kind ships Node.js with its own npm (NodeSource); Debian's npm
# package conflicts with it, so Debian's pair is only taken when npm is absent.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

peers="$here/tests/peers"
if [ -f "$peers/package.json" ]; then
  # npm ci always starts from scratch; skip it when the lockfile's packages
  # are already in place.
  if [ -x "$peers/node_modules/.bin/pouchdb-server" ] && [ -x "$peers/node_modules/.bin/s3rver" ] &&
     [ "$peers/node_modules/.package-lock.json" -nt "$peers/package-lock.json" ]; then
    :
  else
    # No install scripts: of the two packages that have one, leveldown loads
    # its bundled prebuilt binary at run time, and sqlite3 serves only
    # pouchdb-server's --sqlite mode, which no test uses; its script first
    # tries to download a binary from outside the npm registry and waits
    # minutes for that to fail (470 s of a 500 s install here; 80 s without).
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error --ignore-scripts)
  fi
fi
