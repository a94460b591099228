// The one shape of "send an HTTP request" that the peers' code depends on.
// The libcurl client is one Transport; the retry wrapper, the S3 signer and
// the tests' fake are others, stacked on each other as the caller needs:
//
//   std::shared_ptr<http::Transport> t = http::curl_transport(http::ClientOptions{});
//   Result<http::Response> r = co_await t->async_send(http::Request::get(url));
//
// Every Transport is safe to use from many coroutines at once; handles are
// shared, so one connection cache serves every holder.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "util/error.h"

namespace dravik::http {

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport();

  /// Sends one request. Transport failures are errors, any HTTP status is a
  /// Response (see Client::async_send for the error kinds).
  virtual boost::asio::awaitable<Result<Response>> async_send(Request request) = 0;
};

/// `client` as a Transport.
std::shared_ptr<Transport> curl_transport(Client client);
/// A new Client with `options` as a Transport.
std::shared_ptr<Transport> curl_transport(ClientOptions options);

}  // namespace dravik::http
