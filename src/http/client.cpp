/*
 * Turns client options and single requests into transfers that the runtime's reactor runs. The
 * constructor converts the options once into a shared Impl; every async_send goes through start,
 * which checks the request, merges its headers with the defaults, moves its strings into a
 * detail::Transfer and submits that to the Reactor of the handler's executor. A fault found in the
 * options is stored and fails each later send, while a fault in a request is delivered as an
 * ordinary completion. The free functions supply the header checks, the proxy choice and the error
 * texts used along that path or by callers.
 */
#include "http/client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <limits>
#include <cstdlib>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <simdjson.h>
#include <fmt/format.h>

#include "http/engine.h"
#include "util/text.h"
#include "util/url.h"

namespace dravik::http {
namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 can have.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Zero and negative durations both become 0, so -5 ms does not reach curl as a negative time-out.
// The upper clamp matters where long is narrower than the duration's count.
long to_curl_ms(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return d.count() > LONG_MAX ? LONG_MAX : static_cast<long>(d.count());
}

// "Name: value", or "Name;" which is how curl is told to send an empty value.
std::string header_line(const std::string& name, const std::string& value) {
  // A bare "Name:" would instead make curl leave the header out, which is what start relies on for
  // Content-Type and Expect.
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

// Case-sensitive, as are the method comparisons in Reactor::start_transfer: "get" counts as a
// method with a body in both places. Keep the two in step.
bool method_sends_body(std::string_view method) { return method != "GET" && method != "HEAD"; }

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // An exact comparison is enough because on_header stores names lower-cased; asking for "ETag"
    // finds nothing, "etag" does.
    if (n == name) return v;
  }
  return std::nullopt;
}

ProxySettings resolve_proxy_settings(const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    // A value that is not UTF-8 counts as unset: it cannot be a proxy URL
    // or host list anyone meant.
    for (const char* name : names) {
      if (auto v = lookup(name); v && !v->empty() && simdjson::validate_utf8(v->data(), v->size())) return *v;
    }
    return {};
  };
  ProxySettings s;
  s.https = first({"HTTPS_PROXY", "https_proxy"});
  // Presence alone decides: a REQUEST_METHOD set to the empty string still rules out HTTP_PROXY,
  // unlike the proxy variables, where empty counts as unset.
  if (lookup("REQUEST_METHOD")) {
    s.http = first({"http_proxy"});
  } else {
    s.http = first({"HTTP_PROXY", "http_proxy"});
  }
  s.no_proxy = first({"NO_PROXY", "no_proxy"});
  return s;
}

ProxySettings proxy_settings_from_environment() {
  return resolve_proxy_settings([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

bool is_valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Without the cast, bytes from 128 up could be negative and fail the test against 32. Refusing
    // CR and LF keeps a value from ending its line and starting another header. An empty value
    // passes.
    return (c < 32 && c != '\t') || c == 127;
  });
}

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string_view reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The kind cannot tell this failure from other broken transfers, so the text does: transfer_error
// begins it with the same constant. Putting other words in front of the message would make this
// return false.
bool is_body_read_error(const Error& error) noexcept {
  return std::string_view(error.message()).starts_with(kBodyReadFailure);
}

// A status without a known phrase shows its number alone: 599 gives "HTTP status server error
// (599) for url (...)", with no trailing space inside the parentheses.
Error status_error(long status, std::string_view url) {
  const char* side = status >= 500   ? "server error"
                     : status >= 400 ? "client error"
                     : status >= 300 ? "redirection"
                                     : "informational";
  const std::string_view reason = reason_phrase(status);
  const std::string code = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  return Error::other(fmt::format("HTTP status {} ({}) for url ({})", side, code, redact_url(url)));
}

// Written only while the constructor runs and then held through a pointer to const, so copies of a
// Client and concurrent sends read it without a lock.
struct Client::Impl {
  long connect_timeout_ms = 0;
  long request_timeout_ms = 0;
  std::size_t max_body_bytes = kMaxBodyBytes;
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  /// Default headers: name (for override checks) and the prepared line.
  std::vector<std::pair<std::string, std::string>> default_lines;
  ProxySettings proxy;
  /// Set when the options cannot produce valid requests; every send fails with it.
  std::optional<Error> broken;
};

Client::Client(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->connect_timeout_ms = to_curl_ms(options.connect_timeout);
  impl->request_timeout_ms = to_curl_ms(options.request_timeout);
  impl->max_body_bytes = std::min(options.max_body_bytes, kMaxBodyBytes);
  // Both values are needed: if either is 0 the two fields stay 0 and curl applies no speed limit.
  if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
    // The minimum is taken in 64 unsigned bits before narrowing, so a huge option becomes the
    // largest long and not a negative number.
    constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    impl->low_speed_bytes = static_cast<long>(std::min<std::uint64_t>(options.low_speed_bytes, kMaxLong));
    impl->low_speed_seconds =
        static_cast<long>(std::min<std::uint64_t>(static_cast<std::uint64_t>(options.low_speed_time.count()), kMaxLong));
  }
  // The environment is read here once, so later changes to it do not reach this client. Given but
  // empty settings mean no proxy and do not fall back to the environment.
  impl->proxy = options.proxy ? std::move(*options.proxy) : proxy_settings_from_environment();
  auto add = [&](const Headers& headers, bool sensitive) {
    for (const auto& [name, value] : headers) {
      if (!is_valid_header_name(name)) {
        impl->broken = Error::invalid_input("invalid default header name");
      } else if (!is_valid_header_value(value)) {
        // The value is never shown; for a sensitive header not even its name.
        impl->broken = Error::invalid_input(sensitive ? std::string("invalid sensitive default header value")
                                                      : "invalid value for default header " + name);
      }
      // Reached after a fault too, but such a line is not sent, since start refuses on broken
      // first. With several faults the last one found is the one reported.
      impl->default_lines.emplace_back(name, header_line(name, value));
    }
  };
  add(options.default_headers, false);
  add(options.sensitive_headers, true);
  impl_ = std::move(impl);
}

Result<Client> Client::create(ClientOptions options) {
  Client client(std::move(options));
  // The constructor can only store a fault, so it is looked up here and copied out of the shared
  // Impl.
  if (client.impl_->broken) return *client.impl_->broken;
  return client;
}

boost::asio::awaitable<Result<Response>> Client::async_send(Request request) const {
  // As a coroutine this sends nothing until it is awaited; the request is taken by value and so
  // lives in the coroutine's frame until then.
  co_return co_await async_send(std::move(request), boost::asio::use_awaitable);
}

// Runs on the caller's thread. Each path either hands the completion to refuse or moves it into
// the transfer given to submit, so the handler is passed on exactly once.
void Client::start(const std::shared_ptr<const Impl>& impl, Request request,
                   boost::asio::any_completion_handler<void(Result<Response>)> handler) {
  // Read before the handler is moved into the completion, and used to find the reactor before
  // being moved itself.
  auto associated = boost::asio::get_associated_executor(handler);
  detail::Reactor& reactor = detail::Reactor::of(associated);
  // Tracked work keeps the handler's context from running out of work while the request is
  // pending; prefer leaves an executor without that property as it is.
  auto executor = boost::asio::prefer(std::move(associated), boost::asio::execution::outstanding_work.tracked);
  detail::Completion completion{std::move(handler), std::move(executor)};

  const std::string display_url = redact_url(request.url);
  auto transfer = std::make_unique<detail::Transfer>();
  // Refusals are completed through the runtime like any completion, so the
  // handler never runs inside this initiation.
  auto fail = [&](Error e) { reactor.refuse(std::move(completion), std::move(e)); };
  // fail moves the completion away, so every use of it must return at once.
  if (impl->broken) return fail(*impl->broken);
  const bool https = istarts_with(request.url, "https://");
  if (!https && !istarts_with(request.url, "http://")) {
    return fail(Error::invalid_input(fmt::format("unsupported URL scheme for url ({})", display_url)));
  }
  // A method follows the same token rule as a header name, which keeps spaces and line breaks out
  // of the request line.
  if (!is_valid_header_name(request.method)) {
    return fail(Error::invalid_input(fmt::format("invalid request method for url ({})", display_url)));
  }

  auto append = [&](const std::string& line) {
    // On failure curl returns null and leaves the old list intact. Going through next keeps
    // header_list pointing at it, so that ~Transfer can free it.
    curl_slist* next = curl_slist_append(transfer->header_list, line.c_str());
    if (next == nullptr) return false;
    transfer->header_list = next;
    return true;
  };
  auto overridden = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return ascii_iequals(h.first, name); });
  };
  bool ok = true;
  for (const auto& [name, line] : impl->default_lines) {
    // Names match without regard to case: a request's "accept" drops a default "Accept", even when
    // the request's value is empty. After a failed append, ok stays false and the remaining
    // appends are skipped.
    if (!overridden(name)) ok = ok && append(line);
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return fail(Error::invalid_input(fmt::format("invalid request header for url ({})", display_url)));
    }
    ok = ok && append(header_line(name, value));
  }
  // curl would otherwise announce a form body and wait for "100 Continue" on
  // large uploads; neither is wanted.
  if (method_sends_body(request.method) && !overridden("content-type")) ok = ok && append("Content-Type:");
  if (!overridden("expect")) ok = ok && append("Expect:");
  if (!ok) return fail(Error::other("HTTP client could not allocate request headers"));

  // From here on request is emptied and must not be read, nor overridden called. curl keeps a
  // pointer to the body without copying it, so the body has to live in the transfer until curl is
  // done.
  transfer->method = std::move(request.method);
  transfer->url = std::move(request.url);
  transfer->display_url = display_url;
  transfer->body = std::move(request.body);
  transfer->shared_body = std::move(request.shared_body);
  transfer->response.body = std::move(request.answer_storage);
  // on_body appends, so bytes left from an earlier answer would otherwise come first in this one.
  transfer->response.body.clear();
  transfer->proxy = https ? impl->proxy.https : impl->proxy.http;
  transfer->no_proxy = impl->proxy.no_proxy;
  transfer->connect_timeout_ms = impl->connect_timeout_ms;
  transfer->request_timeout_ms = impl->request_timeout_ms;
  transfer->max_body_bytes = impl->max_body_bytes;
  transfer->low_speed_bytes = impl->low_speed_bytes;
  transfer->low_speed_seconds = impl->low_speed_seconds;
  // submit reads the cancellation slot from this completion, so it has to be in place before the
  // call. fail can no longer be used after this move.
  transfer->completion.emplace(std::move(completion));
  // The transfer may start, and even finish, before submit returns, so nothing may touch it
  // afterwards.
  reactor.submit(std::move(transfer));
}

}  // namespace dravik::http
