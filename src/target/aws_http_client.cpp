// Kept apart from aws_http.cpp so code that only waits does not pull in the
// HTTP client.
#include "target/aws_http.h"

namespace dravik::aws {

HttpSend client_send(http::ClientOptions options) {
  auto client = std::make_shared<const http::Client>(std::move(options));
  return [client](http::Request request) -> boost::asio::awaitable<Result<http::Response>> {
    co_return co_await client->async_send(std::move(request));
  };
}

}  // namespace dravik::aws
