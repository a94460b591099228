// HTTP client over libcurl, driven from the runtime that sends the request.
//
// Each execution context (runtime) drives one libcurl multi handle from its
// own reactor: a request is started on the thread that sends it and finished
// on whichever runtime thread its socket becomes ready on; no thread is held
// per request and no thread of the client's own sits in between. All copies
// of a Client share one set of default headers and one set of time-outs.
// Client is safe to use from many coroutines and threads at once. It knows
// nothing of CouchDB or S3.
//
//   http::Client client(http::ClientOptions{.connect_timeout = 500ms});
//   Result<http::Response> r = co_await client.async_send({.method = "GET", .url = url});
//   if (!r) return r.error();               // transport failure: nothing was answered
//   if (r->status >= 400) return http::status_error(r->status, url);
//
// Transport facts every caller may rely on:
// - Each runtime has one connection cache, shared by every client used on
//   it. When a runtime is destroyed, its idle connections pass to the next
//   runtime that sends a request. At most kMaxHostConnections connections are
//   open to one host per runtime; requests beyond that wait for a free
//   connection, and that wait counts against their request time-out.
// - A request's completion runs on its handler's executor, never inside the
//   call that sent it. A runtime may be destroyed while requests are running:
//   they are abandoned with it (their handlers destroyed, never run).
// - Handlers whose executor belongs to no io_context still
//   complete on that executor; curl is then driven from the system context.
// - TLS peer and host name are always verified against the system's
//   certificate authorities; there is no switch to turn this off.
// - Redirects are never followed: a 3xx is returned as a Response.
// - Only http and https URLs are accepted.
// - Header values are never written to errors or logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.h"

namespace dravik::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Bytes kept free after every delivered body, so that simdjson can parse it
/// in place (`parser.parse(body.data(), body.size(), false)`).
inline constexpr std::size_t kBodyPadding = 64;
/// Bodies longer than this fail the request (kind TooLarge) instead of
/// exhausting memory; a client may set a lower limit (ClientOptions).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 30;
/// Connections one runtime opens to one host at most.
inline constexpr long kMaxHostConnections = 32;

struct Request {
  std::string method = "GET";  ///< GET, HEAD, POST, PUT (any other token is sent as is)
  std::string url;
  Headers headers;             ///< added after the client's default headers; same name replaces a default
  std::string body;
  /// When set, sent instead of `body`, and shared rather than copied: an
  /// upload retried several times keeps one copy of a large object.
  std::shared_ptr<const std::string> shared_body;
  /// A buffer the answer's body is received into while its capacity lasts
  /// (a body that outgrows it takes a buffer of its own): a caller that
  /// sends request after request hands back the buffer of the last answer,
  /// whose pages are mapped already.
  std::string answer_storage;

  static Request get(std::string url, Headers headers = {}) {
    return Request{"GET", std::move(url), std::move(headers), {}, {}, {}};
  }
  static Request head(std::string url, Headers headers = {}) {
    return Request{"HEAD", std::move(url), std::move(headers), {}, {}, {}};
  }
  static Request post(std::string url, std::string body, Headers headers = {}) {
    return Request{"POST", std::move(url), std::move(headers), std::move(body), {}, {}};
  }
  static Request put(std::string url, std::string body, Headers headers = {}) {
    return Request{"PUT", std::move(url), std::move(headers), std::move(body), {}, {}};
  }
};

struct Response {
  long status = 0;
  Headers headers;             ///< names lower-cased, values trimmed, in arrival order
  /// As delivered, body.capacity() >= body.size() + kBodyPadding (a copy may
  /// not keep that; move it instead).
  std::string body;
  /// The value of the first header named `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

/// Proxies per URL scheme; empty means "no proxy".
struct ProxySettings {
  std::string http;      ///< for http:// URLs
  std::string https;     ///< for https:// URLs
  std::string no_proxy;  ///< curl's NOPROXY list: host names, domains, "*"
  bool operator==(const ProxySettings&) const = default;
};

/// Picks the proxies from environment values:
/// - https URLs: HTTPS_PROXY, else https_proxy;
/// - http URLs: HTTP_PROXY, else http_proxy; HTTP_PROXY is ignored while
///   REQUEST_METHOD is set (a CGI environment, where a client's "Proxy:"
///   header becomes HTTP_PROXY);
/// - exclusions: NO_PROXY, else no_proxy.
/// The first variable of each pair that holds a non-empty, valid UTF-8 value
/// wins; any other value counts as unset.
/// `lookup` returns a variable's value, nullopt when unset.
ProxySettings resolve_proxy_settings(const std::function<std::optional<std::string>(const char*)>& lookup);
/// resolve_proxy_settings over the process environment.
ProxySettings proxy_settings_from_environment();

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{300000};  ///< 0: curl's default (300 s)
  std::chrono::milliseconds request_timeout{0};       ///< 0: no limit
  /// Sent with every request.
  Headers default_headers;
  /// Sent with every request after default_headers; their values are
  /// secrets (credentials) and never appear in logs, errors or debug output.
  Headers sensitive_headers;
  /// Proxies to use; nullopt reads the environment when the Client is built.
  std::optional<ProxySettings> proxy;
  /// Longest response body accepted, at most kMaxBodyBytes (larger values
  /// are lowered to it).
  std::size_t max_body_bytes = kMaxBodyBytes;
  /// A transfer that moves fewer than low_speed_bytes per second for
  /// low_speed_time fails as a time-out ("timed out"), whatever its request
  /// time-out: a peer that trickles is not waited on. 0 bytes: no limit.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

/// True when `value` may be sent as a header value: no byte below 32 other
/// than tab, and no byte 127.
bool is_valid_header_value(std::string_view value) noexcept;
/// True when `name` is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name) noexcept;

/// How the text of a failure to read an answer's body (its status came)
/// begins: "error reading response body for url (...): ...".
inline constexpr std::string_view kBodyReadFailure = "error reading response body";
/// True when `error` is such a failure (kind Io or Timeout, like any broken
/// transfer, so it is retried as one).
bool is_body_read_error(const Error& error) noexcept;

/// The standard reason phrase of a status ("Not Found"), or "" if unknown.
std::string_view reason_phrase(long status) noexcept;
/// The error for an unwanted status, kind Other:
/// "HTTP status client error (404 Not Found) for url (http://host/x)"
/// ("server error" for 5xx, "redirection" for 3xx, "informational" below).
/// The URL is shown without credentials.
Error status_error(long status, std::string_view url);

/// Ends HTTP for the rest of the process: requests sent afterwards fail at
/// once ("HTTP client stopped"); requests still running are abandoned by
/// their runtime as soon as it next runs (their coroutines are never
/// resumed; their handlers are destroyed with the runtime) and their
/// connections close with it. Returns at once. Not needed for safety: a
/// runtime may be destroyed with requests running, with or without this.
/// Idempotent; thread-safe.
void stop_transfers();

class Client {
 public:
  /// A client whose every request fails with the options' fault, if they
  /// have one (see create).
  explicit Client(ClientOptions options);
  /// Builds a client, or fails (kind InvalidInput) when a default header has
  /// an invalid name or value. The error never shows a header value.
  static Result<Client> create(ClientOptions options);

  /// Sends one request. Transport failures are errors and any HTTP status is
  /// a Response. Error kinds: Timeout (text contains "timed out") when a
  /// time-out or the low-speed limit expired; Io when no connection could be
  /// made or it broke (refused, reset, closed mid-answer, even before the
  /// end of the answer's headers, TLS handshake); InvalidInput for an
  /// unusable request (bad URL or scheme, invalid header); TooLarge for a
  /// body above the client's max_body_bytes; Other for the rest (certificate refused,
  /// cancelled). Error texts name the URL without credentials.
  ///
  /// Per-operation cancellation is supported: a cancelled request is aborted
  /// and completes with the error "request cancelled".
  boost::asio::awaitable<Result<Response>> async_send(Request request) const;

  /// The same with any completion token; the signature is void(Result<Response>).
  template <class CompletionToken>
  auto async_send(Request request, CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(Result<Response>)>(
        [](auto handler, std::shared_ptr<const Impl> impl, Request req) {
          start(impl, std::move(req),
                boost::asio::any_completion_handler<void(Result<Response>)>(std::move(handler)));
        },
        token, impl_, std::move(request));
  }

 private:
  struct Impl;
  static void start(const std::shared_ptr<const Impl>& impl, Request request,
                    boost::asio::any_completion_handler<void(Result<Response>)> handler);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace dravik::http
