// The seams between the AWS-facing code (S3 store, region lookup, credential
// chain) and the outside world: how a request is sent and how a delay is
// waited out. Production code uses an http::Client and an Asio timer; tests
// plug in fakes and virtual time.
//
// Both function types must be safe to call from many coroutines at once.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "util/error.h"

namespace dravik::aws {

/// Sends one HTTP request; transport failures are errors, any status a Response.
using HttpSend = std::function<boost::asio::awaitable<Result<http::Response>>(http::Request)>;

/// Suspends the calling coroutine for the given time.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

/// The wall clock; tests substitute their own to see credentials expire.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// A Sleep on a steady timer of the calling coroutine's executor.
Sleep timer_sleep();

/// An HttpSend over a new http::Client with the given options.
HttpSend client_send(http::ClientOptions options);

}  // namespace dravik::aws
