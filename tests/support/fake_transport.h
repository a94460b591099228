// A scripted HTTP transport for unit tests: every request is recorded and
// answered by a handler (an answer or a transport error), with no network.
//
//   auto http = test::fake_transport(
//       [](const http::Request&) -> Result<http::Response> { return test::http_response(503); });
//   store_options.send = http;
//   ...
//   EXPECT_EQ(http->requests().size(), 4u);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/transport.h"
#include "util/error.h"

namespace dravik::test {

class FakeTransport final : public http::Transport {
 public:
  using Handler = std::function<Result<http::Response>(const http::Request&)>;

  /// With a `delay`, each answer comes after that much real time, so that
  /// requests stay in flight while others arrive.
  explicit FakeTransport(Handler handler, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : handler_(std::move(handler)), delay_(delay) {}

  boost::asio::awaitable<Result<http::Response>> async_send(http::Request request) override {
    std::optional<Result<http::Response>> answer;
    {
      // The handler runs under the lock too, so a stateful script needs
      // none of its own.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      answer.emplace(handler_(requests_.back()));
    }
    if (delay_.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::move(*answer);
  }

  /// Every request so far, in the order they were sent.
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::chrono::milliseconds delay_;
  std::vector<http::Request> requests_;
};

inline std::shared_ptr<FakeTransport> fake_transport(FakeTransport::Handler handler,
                                                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return std::make_shared<FakeTransport>(std::move(handler), delay);
}

inline http::Response http_response(long status, std::string body = "", http::Headers headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace dravik::test
