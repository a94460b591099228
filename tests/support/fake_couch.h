// A fake CouchDB on 127.0.0.1 for pipeline tests: answers `/_all_dbs`, each
// database's `_changes` pages from a script, and `POST /<db>/_bulk_get`
// (by default with one stored revision for every requested id).
//
// Requests are recorded in arrival order. The handler runs on the server's
// own thread; the scripts are fixed at construction, so no locking is needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/test_http_server.h"

namespace dravik::test {

struct FakeCouchDb {
  std::string name;  ///< unencoded
  /// `_changes` replies in order; once used up, an empty page repeats.
  std::vector<HttpReply> changes;
  /// A fixed `_bulk_get` reply; nullopt answers every requested id with one "ok" revision.
  std::optional<HttpReply> bulk_get;
};

/// A `_changes` page body: `rows` is the JSON text of the `results` list.
std::string changes_page(const std::string& rows, const std::string& last_seq_json);

/// `_changes` rows for live documents with revision "1-<id>", as JSON text without brackets.
std::string live_rows(const std::vector<std::string>& ids);

/// The default `_bulk_get` answer to a request body.
HttpReply bulk_get_all_ok(const std::string& request_body);

class FakeCouch {
 public:
  explicit FakeCouch(std::vector<FakeCouchDb> dbs);

  std::string url() const { return server_.url(); }
  std::vector<HttpExchange> requests() const { return server_.requests(); }
  /// Request targets of the `_changes` requests, in arrival order.
  std::vector<std::string> changes_targets() const;

 private:
  struct Script {
    FakeCouchDb db;
    std::size_t next = 0;
  };
  static HttpReply answer(std::vector<Script>& scripts, const HttpExchange& request);

  TestHttpServer server_;
};

}  // namespace dravik::test
