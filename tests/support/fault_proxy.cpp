/*
 * Relays HTTP requests from test clients to a local peer and spoils the ones its rules select. The
 * constructor binds a port and starts one thread that runs the io_context; accept_loop() spawns a
 * serve() coroutine for each connection. For each request serve() reads head and body, asks
 * classify() for a fault, then writes a made-up answer or calls forward() and alters what comes
 * back. The rules, their counters and the log are shared with the test's threads through State,
 * under its mutex.
 */
#include "support/fault_proxy.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace dravik::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Limit of the client-side buffer: a head that does not fit makes the read fail, which ends the
// connection.
constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::string_view kNotJson = "{\"results\": [ this is not json";
// With this token an operation returns its error code as the first tuple element instead of
// throwing, so a dropped connection is an ordinary branch.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One message head: the first line and the header lines as sent.
struct Head {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // Names are compared in lower case, so `lower_name` must already be lower case; the first match
  // wins.
  std::optional<std::string> get(std::string_view lower_name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower_name) return v;
    }
    return std::nullopt;
  }
  // A substring test on the lowered value, so "Keep-Alive, Close" holds the token "close"; `token`
  // must be lower case too.
  bool has_token(std::string_view lower_name, std::string_view token) const {
    auto v = get(lower_name);
    return v && lower(*v).find(token) != std::string::npos;
  }
  // The head as text without the named headers (lower case).
  std::string text_without(std::initializer_list<std::string_view> dropped) const {
    std::string out = first_line + "\r\n";
    for (const auto& [n, v] : headers) {
      const std::string ln = lower(n);
      if (std::find(dropped.begin(), dropped.end(), ln) != dropped.end()) continue;
      out += n + ": " + v + "\r\n";
    }
    return out;
  }
};

Head parse_head(std::string_view text) {
  Head head;
  std::size_t end = text.find("\r\n");
  head.first_line = std::string(text.substr(0, end));
  // When no line end is found the whole text is used up, which guarantees that the loop below
  // ends.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  while (!text.empty()) {
    end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

// Needs at least `n` bytes in the buffer. Bytes after them stay put, as they may already belong to
// the next message.
std::string take(asio::streambuf& buffer, std::size_t n) {
  const auto begin = asio::buffers_begin(buffer.data());
  std::string out(begin, begin + static_cast<std::ptrdiff_t>(n));
  buffer.consume(n);
  return out;
}

asio::awaitable<std::optional<Head>> read_head(tcp::socket& socket, asio::streambuf& buffer) {
  // The read may bring in more than the head; `n` counts only up to and including the empty line,
  // and the surplus is left for the body read.
  auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kTok);
  if (ec) co_return std::nullopt;
  co_return parse_head(take(buffer, n));
}

asio::awaitable<std::optional<std::string>> read_exactly(tcp::socket& socket, asio::streambuf& buffer, std::size_t n) {
  // Only the shortfall is read: with 100 bytes wanted and 30 already buffered, 70 are asked for.
  // Asking for all 100 would wait for bytes the peer never sends.
  if (buffer.size() < n) {
    auto [ec, got] = co_await asio::async_read(socket, buffer, asio::transfer_exactly(n - buffer.size()), kTok);
    if (ec) co_return std::nullopt;
  }
  co_return take(buffer, n);
}

// Returns the joined chunk data without its framing, or nullopt when the connection fails before
// the closing empty line.
asio::awaitable<std::optional<std::string>> read_chunked(tcp::socket& socket, asio::streambuf& buffer) {
  std::string body;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n", kTok);
    if (ec) co_return std::nullopt;
    const std::string line = take(buffer, n);
    // The size is hexadecimal and the conversion stops at the first other character, so "1a\r\n"
    // gives 26.
    const std::size_t size = std::stoul(line, nullptr, 16);
    if (size == 0) break;
    // The two extra bytes are the line end after the chunk data; they are read here so that the
    // next size line starts cleanly, and are left out of the body.
    auto chunk = co_await read_exactly(socket, buffer, size + 2);
    if (!chunk) co_return std::nullopt;
    body.append(*chunk, 0, size);
  }
  // Trailers, up to the empty line.
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n", kTok);
    if (ec) co_return std::nullopt;
    if (take(buffer, n) == "\r\n") break;
  }
  co_return body;
}

// Any error ends the loop, the peer's normal close included, and what has arrived by then is the
// body.
asio::awaitable<std::string> read_to_eof(tcp::socket& socket, asio::streambuf& buffer) {
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket, buffer, asio::transfer_at_least(1), kTok);
    if (ec) break;
  }
  co_return take(buffer, buffer.size());
}

// Reads the number after the first space: "HTTP/1.1 503 Service Unavailable" gives 503. A line
// without a space gives 0.
long status_of(const std::string& status_line) {
  const std::size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::strtol(status_line.c_str() + sp + 1, nullptr, 10);
}

std::uint16_t port_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t colon = url.find(':', host);
  if (colon == std::string::npos) throw std::invalid_argument("upstream needs an explicit port: " + url);
  return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
}

// The peer's answer with its body already unframed. `close_after` means that the peer's connection
// cannot carry another request; serve() then closes the client's as well.
struct UpstreamAnswer {
  Head head;
  long status = 0;
  std::string body;
  bool close_after = false;
};

}  // namespace

Fault Fault::answer(long status, std::string body, http::Headers headers) {
  Fault f;
  f.kind = Kind::Answer;
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

Fault Fault::reset_mid_body() {
  Fault f;
  f.kind = Kind::ResetMidBody;
  return f;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Kind::Delay;
  f.delay = delay;
  return f;
}

Fault Fault::truncated_json() {
  Fault f;
  f.kind = Kind::TruncatedJson;
  return f;
}

Fault Fault::invalid_json() {
  Fault f;
  f.kind = Kind::InvalidJson;
  return f;
}

Fault Fault::hang() {
  Fault f;
  f.kind = Kind::Hang;
  return f;
}

// classify() stores this text in the log, where an empty string stands for no fault, so every kind
// needs a name that is not empty.
std::string Fault::name() const {
  switch (kind) {
    case Kind::Answer: return std::to_string(status);
    case Kind::ResetMidBody: return "reset";
    case Kind::Delay: return fmt::format("delay {}ms", delay.count());
    case Kind::TruncatedJson: return "truncated json";
    case Kind::InvalidJson: return "invalid json";
    case Kind::Hang: return "hang";
  }
  return "?";
}

FaultRule FaultRule::nth(std::string method, std::string path_part, std::size_t n, Fault fault) {
  // A period of 0 switches repetition off, so only match number n is picked and the hit limit
  // plays no part.
  return FaultRule{std::move(method), std::move(path_part), n, 0, std::numeric_limits<std::size_t>::max(),
                   std::move(fault)};
}

FaultRule FaultRule::every(std::string method, std::string path_part, std::size_t n, Fault fault,
                           std::size_t times) {
  // First and period are both n: with n = 3 the matches 3, 6 and 9 are picked, until `times` hits
  // are used up.
  return FaultRule{std::move(method), std::move(path_part), n, n, times, std::move(fault)};
}

FaultRule FaultRule::from(std::string method, std::string path_part, std::size_t n, Fault fault) {
  // A period of 1 picks each match from n on: with n = 2, the matches 2, 3, 4 and so on.
  return FaultRule{std::move(method), std::move(path_part), n, 1, std::numeric_limits<std::size_t>::max(),
                   std::move(fault)};
}

// Everything the proxy thread works with. `io` is declared first so that it is destroyed last,
// after the acceptor and the timer that are built on it.
struct FaultProxy::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t upstream_port = 0;
  // Hanging connections wait on this timer; it never fires.
  asio::steady_timer forever{io, asio::steady_timer::time_point::max()};

  mutable std::mutex mutex;  // guards the rest
  std::vector<FaultRule> rules;
  std::vector<std::size_t> matched;  // per rule
  std::vector<std::size_t> hit;      // per rule
  std::vector<ProxiedExchange> exchanges;

  // Counts the request against every rule and returns the fault of the first
  // rule that picks it, with the exchange's index in the log.
  std::pair<std::optional<Fault>, std::size_t> classify(const std::string& method, const std::string& target) {
    std::lock_guard lock(mutex);
    std::optional<Fault> chosen;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const FaultRule& r = rules[i];
      if (!r.method.empty() && r.method != method) continue;
      if (target.find(r.path_part) == std::string::npos) continue;
      // Counted even when an earlier rule has already chosen the fault, so a rule's numbering
      // depends only on the requests and not on the other rules.
      const std::size_t m = ++matched[i];
      // The period is tested before the modulo, which would otherwise divide by zero for a
      // one-time rule. With first 2 and period 3, the matches 2, 5 and 8 are picked.
      const bool picked = m == r.first || (r.period > 0 && m > r.first && (m - r.first) % r.period == 0);
      // A hit is spent only when this rule's fault is really used; a pick lost to an earlier rule
      // does not count towards `times`.
      if (!chosen && picked && hit[i] < r.times) {
        ++hit[i];
        chosen = r.fault;
      }
    }
    // The status stays 0 until record_status() fills it in. Entries are only appended, so the
    // returned index stays valid while other connections add theirs.
    exchanges.push_back(ProxiedExchange{method, target, chosen ? chosen->name() : "", 0});
    return {chosen, exchanges.size() - 1};
  }

  void record_status(std::size_t index, long status) {
    std::lock_guard lock(mutex);
    exchanges[index].status = status;
  }

  // Sends the request upstream and reads the whole answer; a kept-alive
  // connection that the peer has closed in the meantime is opened anew once.
  asio::awaitable<std::optional<UpstreamAnswer>> forward(std::optional<tcp::socket>& upstream,
                                                         asio::streambuf& upstream_buffer, const std::string& request,
                                                         bool head_request) {
    // The second pass is reached only after a reused connection failed; a failure on a fresh one
    // is returned at once as nullopt.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = upstream.has_value();
      if (!upstream) {
        tcp::socket s(io);
        auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), upstream_port}, kTok);
        if (ec) co_return std::nullopt;
        upstream.emplace(std::move(s));
        // Bytes left over from the previous connection would otherwise be parsed as the start of
        // the new one's answer.
        upstream_buffer.consume(upstream_buffer.size());
      }
      auto [wec, written] = co_await asio::async_write(*upstream, asio::buffer(request), kTok);
      std::optional<Head> head;
      if (!wec) head = co_await read_head(*upstream, upstream_buffer);
      if (!head) {
        upstream.reset();
        if (reused) continue;
        co_return std::nullopt;
      }
      UpstreamAnswer answer;
      answer.status = status_of(head->first_line);
      answer.close_after = head->has_token("connection", "close");
      // These answers end with their head whatever their headers announce; waiting for a body
      // would block on a kept-alive connection.
      const bool no_body = head_request || answer.status == 204 || answer.status == 304 ||
                           (answer.status >= 100 && answer.status < 200);
      // Starts as an empty body, not as nullopt, because nullopt below means that reading the body
      // failed.
      std::optional<std::string> body = std::string();
      if (no_body) {
      } else if (head->has_token("transfer-encoding", "chunked")) {
        body = co_await read_chunked(*upstream, upstream_buffer);
      } else if (auto length = head->get("content-length")) {
        body = co_await read_exactly(*upstream, upstream_buffer, std::stoul(*length));
      } else {
        body = co_await read_to_eof(*upstream, upstream_buffer);
        // Without a length or chunks only the peer's close marks the end of the body, so this
        // connection is finished.
        answer.close_after = true;
      }
      if (!body) {
        upstream.reset();
        co_return std::nullopt;
      }
      answer.body = std::move(*body);
      answer.head = std::move(*head);
      if (answer.close_after) upstream.reset();
      co_return answer;
    }
    co_return std::nullopt;
  }

  // Handles one client connection, one request after another. The peer's connection is opened at
  // the first forwarded request and kept for later ones, and both buffers outlive the loop so that
  // bytes read ahead are not lost.
  asio::awaitable<void> serve(tcp::socket client) {
    asio::streambuf buffer(kMaxHeadBytes);
    asio::streambuf upstream_buffer;
    std::optional<tcp::socket> upstream;
    for (;;) {
      std::optional<Head> head = co_await read_head(client, buffer);
      if (!head) co_return;
      const std::size_t sp1 = head->first_line.find(' ');
      const std::size_t sp2 = head->first_line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) co_return;
      const std::string method = head->first_line.substr(0, sp1);
      // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at 3
      // and 6, which leaves the two characters "/x".
      const std::string target = head->first_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::size_t length = std::stoul(head->get("content-length").value_or("0"));
      // Such a client may hold its body back until told to go on, so the proxy has to reply before
      // it waits for the body. If the body is already buffered, no interim answer is needed.
      if (head->has_token("expect", "100-continue") && buffer.size() < length) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), kTok);
        if (ec) co_return;
      }
      std::optional<std::string> body = co_await read_exactly(client, buffer, length);
      if (!body) co_return;
      const bool client_closes = head->has_token("connection", "close");

      // Classified only once the request has been read in full, so a request cut off by the client
      // is neither counted nor logged.
      auto [fault, index] = classify(method, target);
      if (fault && fault->kind == Fault::Kind::Hang) {
        // The client socket lives in this coroutine's frame, so waiting here keeps the connection
        // open without an answer.
        co_await forever.async_wait(kTok);
        co_return;
      }
      std::string out;
      bool close_after = client_closes;
      if (fault && fault->kind == Fault::Kind::Answer) {
        out = fmt::format("HTTP/1.1 {} {}\r\n", fault->status, http::reason_phrase(fault->status));
        for (const auto& [n, v] : fault->headers) out += fmt::format("{}: {}\r\n", n, v);
        out += fmt::format("Content-Length: {}\r\n\r\n", fault->body.size());
        // The length above still describes the body, but bytes sent after a HEAD answer would be
        // read as the start of the next one.
        if (method != "HEAD") out += fault->body;
      } else {
        // "Expect" is dropped because the proxy has answered it itself; an interim 100 from the
        // peer would be taken by forward() for the final answer.
        const std::string request = head->text_without({"expect"}) + "\r\n" + *body;
        std::optional<UpstreamAnswer> answer = co_await forward(upstream, upstream_buffer, request, method == "HEAD");
        if (!answer) {
          out = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        } else {
          record_status(index, answer->status);
          std::string reply_body = std::move(answer->body);
          // Cut before the length is computed: a body of 101 bytes becomes 50 and is announced as
          // 50, so only the JSON is broken, not the HTTP framing.
          if (fault && fault->kind == Fault::Kind::TruncatedJson) reply_body.resize(reply_body.size() / 2);
          if (fault && fault->kind == Fault::Kind::InvalidJson) reply_body = kNotJson;
          // The body is already joined and possibly altered, so the peer's framing headers no
          // longer fit; each branch below adds its own.
          out = answer->head.text_without({"transfer-encoding", "content-length"});
          if (method == "HEAD") {
            // A HEAD answer has no body to measure, so the length the peer announced is passed on.
            if (auto l = answer->head.get("content-length")) out += "Content-Length: " + *l + "\r\n";
            out += "\r\n";
          } else if (fault && fault->kind == Fault::Kind::ResetMidBody) {
            // The full length is announced, half the body sent, then the
            // connection is reset: the client sees a body cut off mid-way.
            out += fmt::format("Content-Length: {}\r\n\r\n", reply_body.size());
            out += reply_body.substr(0, reply_body.size() / 2);
            (void)co_await asio::async_write(client, asio::buffer(out), kTok);
            boost::system::error_code ignored;
            // Linger with a zero timeout makes close() abort the connection instead of shutting it
            // down in order.
            client.set_option(asio::socket_base::linger(true, 0), ignored);
            client.close(ignored);
            co_return;
          } else {
            out += fmt::format("Content-Length: {}\r\n\r\n", reply_body.size());
            out += reply_body;
          }
          close_after = close_after || answer->close_after;
        }
      }
      // The wait comes after the peer has answered, so the request has already taken effect there
      // while the client still waits.
      if (fault && fault->kind == Fault::Kind::Delay) {
        asio::steady_timer timer(io, fault->delay);
        co_await timer.async_wait(kTok);
      }
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(out), kTok);
      if (ec || close_after) co_return;
    }
  }

  // All connections share one thread and take turns at each co_await, so a waiting connection does
  // not hold up the others.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// The digits may stand anywhere in the number: 40312 and 14031 both count.
bool port_reads_as_refusal(std::uint16_t port) { return std::to_string(port).find("403") != std::string::npos; }

std::uint16_t closed_loopback_port() {
  asio::io_context io;
  for (;;) {
    // Port 0 lets the system choose a free port; a rejected one is released at the end of the pass
    // and another is drawn.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (!port_reads_as_refusal(port)) return port;  // closed again when the acceptor goes
  }
}

FaultProxy::FaultProxy(const std::string& upstream, std::vector<FaultRule> rules) : state_(std::make_shared<State>()) {
  state_->upstream_port = port_of(upstream);
  // The counters are sized before `rules` is moved from; afterwards its size would no longer be
  // the number of rules.
  state_->matched.assign(rules.size(), 0);
  state_->hit.assign(rules.size(), 0);
  state_->rules = std::move(rules);
  // A port with "403" in it would turn every error text that names the
  // proxy's URL into a refusal: such ports are given back.
  for (;;) {
    tcp::acceptor acceptor(state_->io);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    // Listening starts before the constructor returns, so a test can connect at once: the system
    // queues connections until the thread accepts them.
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    if (port_reads_as_refusal(port_)) continue;
    state_->acceptor = std::move(acceptor);
    break;
  }
  // Spawned before the thread starts, because run() returns at once when it has no work. The
  // pending accept then keeps it going.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([state = state_] { state->io.run(); });
}

FaultProxy::~FaultProxy() {
  // Stopping abandons connections that still hang or wait, so the join does not have to wait for
  // them.
  state_->io.stop();
  thread_.join();
}

std::string FaultProxy::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<ProxiedExchange> FaultProxy::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

// Works on the copy from log(), so the lock is not held while formatting. A typical line is "POST
// /db-1/_bulk_get -> 0 [503]", with 0 because the peer was not asked.
std::string FaultProxy::describe() const {
  std::string out;
  for (const auto& e : log()) {
    out += fmt::format("{} {} -> {}{}\n", e.method, e.target, e.status, e.fault.empty() ? "" : " [" + e.fault + "]");
  }
  return out;
}

}  // namespace dravik::test
