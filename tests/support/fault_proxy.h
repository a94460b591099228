// A fault-injecting HTTP/1.1 reverse proxy on 127.0.0.1 for end-to-end
// tests: it stands between the program and a real peer (pouchdb-server,
// s3rver), forwards every request unchanged (method, target, headers, body,
// keep-alive) and hurts only the requests that a rule picks:
//
//   test::FaultProxy proxy(couch->url(), {
//       test::FaultRule::every("POST", "/_bulk_get", 3, test::Fault::answer(503)),
//       test::FaultRule::nth("GET", "/_changes", 2, test::Fault::reset_mid_body()),
//   });
//   config.cluster_url = proxy.url();
//
// Each rule counts the requests it matches (method and a part of the target);
// the first rule that picks a request decides its fault. Faults either answer
// on their own (the peer never sees the request) or forward the request and
// spoil the peer's answer on its way back.
//
// The proxy runs its own io_context on its own thread from construction to
// destruction; connections are served concurrently, so a delayed answer holds
// up only its own connection. Response framing is rewritten (chunked bodies
// are passed on with a Content-Length), everything else is passed on as is.
// log() and describe() are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace dravik::test {

struct Fault {
  enum class Kind {
    Answer,        ///< answer with `status`, `headers`, `body` without asking the peer
    ResetMidBody,  ///< forward; send the head and half the body, then reset the connection
    Delay,         ///< forward; hold the peer's answer back for `delay`
    TruncatedJson, ///< forward; pass on only the first half of the body, framed as complete
    InvalidJson,   ///< forward; replace the body with text that is not JSON
    Hang,          ///< never answer (the connection stays open until the proxy stops)
  };
  Kind kind = Kind::Answer;
  long status = 0;
  http::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};

  static Fault answer(long status, std::string body = {}, http::Headers headers = {});
  static Fault reset_mid_body();
  static Fault delayed(std::chrono::milliseconds delay);
  static Fault truncated_json();
  static Fault invalid_json();
  static Fault hang();
  /// A short name for logs and failure messages ("503", "reset", ...).
  std::string name() const;
};

struct FaultRule {
  std::string method;     ///< "" matches any method
  std::string path_part;  ///< a part of the request target, "" matches any
  std::size_t first = 1;  ///< the first matching request that is hit (1-based)
  std::size_t period = 0;  ///< 0: only that one; n: also every n-th match after it
  std::size_t times = std::numeric_limits<std::size_t>::max();  ///< at most this many hits
  Fault fault;

  /// Only the n-th matching request.
  static FaultRule nth(std::string method, std::string path_part, std::size_t n, Fault fault);
  /// The n-th, 2n-th, 3n-th ... matching request, `times` of them at most.
  static FaultRule every(std::string method, std::string path_part, std::size_t n, Fault fault,
                         std::size_t times = std::numeric_limits<std::size_t>::max());
  /// The n-th matching request and every one after it.
  static FaultRule from(std::string method, std::string path_part, std::size_t n, Fault fault);
};

struct ProxiedExchange {
  std::string method;
  std::string target;
  std::string fault;  ///< the fault's name, "" when passed through unchanged
  long status = 0;    ///< the peer's status (0 when the peer was not asked or did not answer)
};

class FaultProxy {
 public:
  /// `upstream` is "http://127.0.0.1:<port>" (a trailing path is ignored).
  FaultProxy(const std::string& upstream, std::vector<FaultRule> rules);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  /// Every request in arrival order, with the fault it got.
  std::vector<ProxiedExchange> log() const;
  /// The log as text, one request a line, for failure messages.
  std::string describe() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A loopback port that nothing listens on and whose number holds no "403"
/// (error texts carry URLs, and "403" in one reads as a refusal).
std::uint16_t closed_loopback_port();

/// True when a port's decimal form would make an error text look like a
/// refusal: error texts carry URLs with their ports.
bool port_reads_as_refusal(std::uint16_t port);

}  // namespace dravik::test
