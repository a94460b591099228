#!/usr/bin/env python3
"""Loopback peers for bench/memory_shapes.sh.

  memory_shapes.py couch PORT DOCS EACH SHAPE
      a cluster with one database "big" of DOCS documents, one `_changes`
      page, answering `_bulk_get` with documents whose shape is
        plain: one string of EACH bytes
        tiny:  a list of EACH/2 small numbers
        att:   an attachment of EACH bytes (a stub, or its content when
               asked with attachments=true)
  memory_shapes.py target PORT
      a restore target whose `_bulk_docs` accepts every document
  memory_shapes.py backup DIR DOCS EACH SHAPE
      writes a database backup "big" of one object into DIR
"""
import base64
import gzip
import hashlib
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def document(i, each, shape, content=False):
    if shape == "tiny":
        return '{"_id":"d%05d","_rev":"1-abcd","v":[%s]}' % (i, ",".join(["7"] * (each // 2)))
    if shape == "att":
        att = '"content_type":"application/octet-stream","revpos":1,"digest":"md5-x"'
        if content:
            data = base64.b64encode(b"z" * each).decode()
            return '{"_id":"d%05d","_rev":"1-abcd","_attachments":{"a.bin":{%s,"data":"%s"}}}' % (i, att, data)
        return '{"_id":"d%05d","_rev":"1-abcd","_attachments":{"a.bin":{%s,"length":%d,"stub":true}}}' % (i, att, each)
    return '{"_id":"d%05d","_rev":"1-abcd","pad":"%s"}' % (i, "x" * each)


def answer(ids, each, shape, content=False):
    return '{"results":[' + ",".join('{"docs":[{"ok":%s}],"id":"d%05d"}' % (document(i, each, shape, content), i)
                                     for i in ids) + "]}"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    docs = each = 0
    shape = "plain"

    def log_message(self, *args):
        pass

    def send(self, code, body):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))


class Couch(Handler):
    def do_GET(self):
        if self.path == "/_all_dbs":
            return self.send(200, '["big"]')
        if self.path.startswith("/big/_changes"):
            rows = []
            if "since=0" in self.path or "since=" not in self.path:
                rows = ['{"seq":"%d","id":"d%05d","changes":[{"rev":"1-abcd"}]}' % (i + 1, i) for i in range(self.docs)]
            return self.send(200, '{"results":[%s],"last_seq":"%d","pending":0}' % (",".join(rows), self.docs))
        self.send(404, '{"error":"not_found","reason":"missing"}')

    def do_POST(self):
        ids = [int(d["id"][1:]) for d in json.loads(self.body())["docs"]]
        self.send(200, answer(ids, self.each, self.shape, "attachments=true" in self.path))


class Target(Handler):
    def do_GET(self):
        self.send(200, '{"doc_count":0,"doc_del_count":0}')

    def do_PUT(self):
        self.body()
        self.send(201, '{"ok":true}')

    def do_POST(self):
        docs = json.loads(self.body()).get("docs", [])
        self.send(201, json.dumps([{"id": d["_id"], "rev": d["_rev"]} for d in docs]))


def write_backup(folder, docs, each, shape):
    os.makedirs(folder + "/big", exist_ok=True)
    stored = gzip.compress(answer(range(docs), each, shape).encode(), 1)
    with open(folder + "/big/data-000000.json.gz", "wb") as f:
        f.write(stored)
    counts = "".join("%s: %s\n" % kv for kv in [
        ("database_name", "big"), ("received_batches", 1), ("successful_batches", 1), ("partial_batches", 0),
        ("failed_batches", 0), ("total_docs", docs), ("saved_docs", docs), ("missing_docs", 0),
        ("missing_doc_ids", "[]"), ("failed_docs", 0), ("failed_doc_ids", "[]"), ("conflicting_docs", 0),
        ("conflicting_doc_ids", "[]"), ("sent_batches", 1), ("feed_complete", "true"), ("complete", "true")])
    with open(folder + "/big/summary.yaml", "w") as f:
        f.write(counts + "objects:\n  - name: data-000000.json.gz\n    docs: %d\n    bytes: %d\n    sha256: %s\n"
                % (docs, len(stored), hashlib.sha256(stored).hexdigest()))


if __name__ == "__main__":
    role = sys.argv[1]
    if role == "backup":
        write_backup(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        sys.exit(0)
    handler = Target if role == "target" else Couch
    if role == "couch":
        Couch.docs, Couch.each, Couch.shape = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler).serve_forever()
