#include "support/test_http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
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

// A truncated 20-byte body is announced as 120, so the client is still waiting for 100 bytes when
// the connection closes.
constexpr auto kTruncationShortfall = 100;  // bytes announced but never sent
// Caps the connection's read buffer; a head with no blank line within this size fails the read and
// ends the connection.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the detour through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only the header side is lowered, so `name` must be passed in lower case.
bool has_header(const http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

}  // namespace

std::string HttpExchange::header(std::string_view name) const {
  // An exact comparison is enough because serve() stores the names lower-cased.
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

HttpReply HttpReply::status_only(long status) {
  HttpReply r;
  r.status = status;
  return r;
}

HttpReply HttpReply::json(long status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::hang() {
  HttpReply r;
  r.action = Action::Hang;
  return r;
}

HttpReply HttpReply::close() {
  HttpReply r;
  r.action = Action::Close;
  return r;
}

HttpReply HttpReply::truncated(long status, std::string partial_body) {
  HttpReply r;
  r.action = Action::Truncate;
  r.status = status;
  r.body = std::move(partial_body);
  return r;
}

HttpReply HttpReply::cut_headers(long status) {
  HttpReply r;
  r.action = Action::CutHeaders;
  r.status = status;
  return r;
}

HttpReply HttpReply::trickle(long status, std::string body, std::chrono::milliseconds interval) {
  HttpReply r = json(status, std::move(body));
  r.action = Action::Trickle;
  r.trickle_interval = interval;
  return r;
}

HttpHandler TestHttpServer::sequence(std::vector<HttpReply> replies) {
  if (replies.empty()) throw std::invalid_argument("sequence needs at least one reply");
  // Copying a std::function copies its captures, so the list and counter sit behind shared
  // pointers and all copies of the handler advance one sequence.
  auto shared = std::make_shared<std::vector<HttpReply>>(std::move(replies));
  auto next = std::make_shared<std::size_t>(0);
  // The server calls handlers one at a time, so the counter needs no lock.
  return [shared, next](const HttpExchange&) {
    // With two replies, successive calls use index 0, 1, 1 and so on.
    const std::size_t i = std::min(*next, shared->size() - 1);
    ++*next;
    return (*shared)[i];
  };
}

struct TestHttpServer::State {
  // Declared first because the acceptor and the timer are built from it and must be destroyed
  // before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  HttpHandler handler;
  mutable std::mutex mutex;
  std::vector<HttpExchange> requests;  // guarded by mutex
  std::atomic<std::size_t> connections{0};
  // Hanging connections wait on this timer; it is cancelled at shutdown.
  asio::steady_timer forever{io, asio::steady_timer::time_point::max()};

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    asio::streambuf buffer(kMaxHeadBytes);
    for (;;) {
      auto [ec, head_size] =
          co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
      buffer.consume(head_size);

      HttpExchange ex;
      ex.connection = connection;
      std::string_view rest(head);
      auto line_end = rest.find("\r\n");
      std::string_view request_line = rest.substr(0, line_end);
      rest.remove_prefix(line_end + 2);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
      ex.method = std::string(request_line.substr(0, sp1));
      ex.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      bool close_after = false;
      while (!rest.empty()) {
        line_end = rest.find("\r\n");
        std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "content-length") content_length = std::stoul(value);
        if (name == "connection" && lower(value) == "close") close_after = true;
        ex.headers.emplace_back(std::move(name), std::move(value));
      }
      if (buffer.size() < content_length) {
        auto [ec2, n] = co_await asio::async_read(socket, buffer, asio::transfer_exactly(content_length - buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
      }
      ex.body.assign(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(content_length));
      buffer.consume(content_length);

      HttpReply reply = handler(ex);
      {
        std::lock_guard lock(mutex);
        requests.push_back(ex);
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      switch (reply.action) {
        case HttpReply::Action::Hang:
          co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return;
        case HttpReply::Action::Close:
          co_return;
        case HttpReply::Action::CutHeaders: {
          const std::string cut =
              fmt::format("HTTP/1.1 {} {}\r\nContent-Ty", reply.status, http::reason_phrase(reply.status));
          co_await asio::async_write(socket, asio::buffer(cut), asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        case HttpReply::Action::Respond:
        case HttpReply::Action::Truncate:
        case HttpReply::Action::Trickle:
          break;
      }
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http::reason_phrase(reply.status));
      for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
      const bool truncate = reply.action == HttpReply::Action::Truncate;
      const bool chunked = has_header(reply.headers, "transfer-encoding");
      if (!chunked && !has_header(reply.headers, "content-length")) {
        out += fmt::format("Content-Length: {}\r\n",
                           reply.body.size() + (truncate ? kTruncationShortfall : 0));
      }
      out += "\r\n";
      if (ex.method != "HEAD" && chunked) {
        constexpr std::size_t kChunk = 40000;
        for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
          const std::string_view part = std::string_view(reply.body).substr(at, kChunk);
          out += fmt::format("{:x}\r\n", part.size());
          out += part;
          out += "\r\n";
        }
        out += "0\r\n\r\n";
      } else if (ex.method != "HEAD") {
        out += reply.body;
      }
      if (reply.action == HttpReply::Action::Trickle) {
        for (char c : out) {
          auto [ec4, one] = co_await asio::async_write(socket, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
          if (ec4) co_return;
          asio::steady_timer pause(io, reply.trickle_interval);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        continue;
      }
      auto [ec3, written] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec3 || truncate || close_after) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::size_t n = ++connections;
      // Spawned rather than awaited, so accepting continues while this connection is served.
      asio::co_spawn(io, serve(std::move(socket), n), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(HttpHandler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Port 0 lets the system choose a free port, which is why the real number is read back after
  // bind.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work. The socket
  // is already listening, so clients can connect as soon as the constructor returns.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([state = state_] { state->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Makes run() return even with hanging or idle connections; without it the join would wait
  // forever on the accept loop.
  state_->io.stop();
  thread_.join();
}

std::string TestHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HttpExchange> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can inspect it while the server goes on recording.
  return state_->requests;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t TestHttpServer::connections_accepted() const { return state_->connections.load(); }

}  // namespace dravik::test
