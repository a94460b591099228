#!/usr/bin/env bash
# Fills a CouchDB-compatible server with a few sample databases: ordinary,
# updated, deleted and design documents, and names that need encoding.
# Usage: demo/seed.sh http://127.0.0.1:PORT
set -euo pipefail
base=$1

put() { curl -sf -X PUT "$base/$1" -H 'Content-Type: application/json' ${2:+-d "$2"}; }
post() { curl -sf -X POST "$base/$1" -H 'Content-Type: application/json' -d "$2"; }
rev_of() { curl -sf "$base/$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["_rev"])'; }

for db in orders customers 'app%2Blogs' empty; do put "$db" >/dev/null; done

for i in $(seq 1 120); do
  printf '{"_id":"order-%04d","total":%d.5,"items":[{"sku":"A-%d","qty":%d}],"status":"paid"}\n' "$i" "$i" "$i" $((i % 7 + 1))
done | python3 -c 'import json,sys; print(json.dumps({"docs":[json.loads(l) for l in sys.stdin]}))' \
  | curl -sf -X POST "$base/orders/_bulk_docs" -H 'Content-Type: application/json' -d @- >/dev/null

# Some orders change several times, some are deleted.
for i in 1 2 3; do
  for n in 1 2; do
    rev=$(rev_of "orders/order-000$i")
    put "orders/order-000$i" "{\"_rev\":\"$rev\",\"total\":$i$n,\"status\":\"refunded\"}" >/dev/null
  done
done
for i in 10 11 12 13; do
  rev=$(rev_of "orders/order-00$i")
  curl -sf -X DELETE "$base/orders/order-00$i?rev=$rev" >/dev/null
done
put 'orders/_design/reports' '{"views":{"by_status":{"map":"function(doc){emit(doc.status,1)}"}}}' >/dev/null

post customers '{"_id":"c-1","name":"Zoë","city":"Zürich"}' >/dev/null
post customers '{"_id":"c-2","name":"Ana","city":"Lisboa"}' >/dev/null
put 'customers/_design/lookup' '{"views":{"by_city":{"map":"function(doc){emit(doc.city)}"}}}' >/dev/null

post 'app%2Blogs' '{"_id":"2026-12-16T08:00:00Z","level":"info","msg":"started"}' >/dev/null
post 'app%2Blogs' '{"_id":"2026-12-16T08:05:00Z","level":"warn","msg":"slow"}' >/dev/null
echo "seeded $base: orders, customers, app+logs, empty"
