// The seams between the AWS-facing code (S3 store, region lookup, credential
// chain) and time: how a delay is waited out and what time it is. Production
// code uses an Asio timer and the system clock; tests plug in virtual time.
// Requests go through an http::Transport.
//
// Both function types must be safe to call from many coroutines at once.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/transport.h"

namespace dravik::aws {

/// Suspends the calling coroutine for the given time.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

/// The wall clock; tests substitute their own to see credentials expire.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// A Sleep on a steady timer of the calling coroutine's executor.
Sleep timer_sleep();

}  // namespace dravik::aws
