// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: a fake CouchDB, a
// failing server, a recording proxy.
//
// It listens on a free loopback port from construction until destruction,
// with its own io_context on its own thread. Each request is passed to the
// handler (on the server thread, one at a time), whose reply says what to do:
// answer, answer after a delay, never answer, close the connection, or send a
// body shorter than announced. Connections are kept alive between requests.
// Every request is recorded; requests() and the counters are thread-safe.
//
//   test::TestHttpServer server(test::TestHttpServer::sequence({
//       test::HttpReply::status_only(503), test::HttpReply::json(200, "[]")}));
//   client.async_send({.url = server.url("/_all_dbs")});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace dravik::test {

struct HttpExchange {
  std::string method;
  std::string target;          ///< as on the request line: "/path?q", or absolute-form through a proxy
  http::Headers headers;       ///< names lower-cased
  std::string body;
  std::size_t connection = 0;  ///< which accepted connection carried it (1-based)
  /// The first header named `name` (lower case), or "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpReply {
  enum class Action {
    Respond,    ///< send status, headers and body
    Hang,       ///< read nothing more and never answer (until the server stops)
    Close,      ///< close the connection without answering
    Truncate,   ///< announce body.size() + 100 bytes, send body, then close
    CutHeaders, ///< send the status line and half a header line, then close
    Trickle,    ///< send the answer one byte every `trickle_interval`
  };
  Action action = Action::Respond;
  long status = 200;
  /// Content-Length is added unless given; with "Transfer-Encoding: chunked"
  /// the body is sent in chunks instead, and its length is never announced.
  http::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  ///< wait before acting
  std::chrono::milliseconds trickle_interval{1000};

  static HttpReply status_only(long status);
  static HttpReply json(long status, std::string body);
  static HttpReply hang();
  static HttpReply close();
  static HttpReply truncated(long status, std::string partial_body);
  static HttpReply cut_headers(long status);
  /// `body` as a JSON answer, one byte per `interval`.
  static HttpReply trickle(long status, std::string body, std::chrono::milliseconds interval);
};

using HttpHandler = std::function<HttpReply(const HttpExchange&)>;

class TestHttpServer {
 public:
  explicit TestHttpServer(HttpHandler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  std::vector<HttpExchange> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;

  /// Replies in order; the last one repeats once the list is used up.
  static HttpHandler sequence(std::vector<HttpReply> replies);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace dravik::test
