// HTTP client over one libcurl multi handle driven by its own thread.
//
// Requests are queued to that thread and their completions resumed on the
// awaiting coroutine's executor, so no thread is held per request. All copies
// of a Client share one connection cache, one set of default headers and one
// set of time-outs. Client is safe to use from many coroutines at once. It
// knows nothing of CouchDB or S3.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.h"

namespace dravik::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  ///< GET, HEAD, POST, PUT
  std::string url;
  Headers headers;             ///< added after the client's default headers
  std::string body;
};

struct Response {
  long status = 0;
  Headers headers;             ///< names lower-cased
  std::string body;
  /// The value of the first header named `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{300000};
  std::chrono::milliseconds request_timeout{0};  ///< 0: no limit
  /// Sent with every request. Values marked sensitive never appear in logs,
  /// errors or debug output.
  Headers default_headers;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  /// Sends one request. Transport failures (connection, time-out, TLS) are
  /// errors; any HTTP status is a Response. Time-outs have kind Timeout and a
  /// text containing "timed out".
  boost::asio::awaitable<Result<Response>> async_send(Request request) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dravik::http
