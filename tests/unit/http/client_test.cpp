#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http/engine.h"
#include "support/planted_secrets.h"
#include "support/run_awaitable.h"
#include "support/test_http_server.h"

namespace dravik::http {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;
using test::TestHttpServer;

using testing::run_awaitable;

Result<Response> send(const Client& client, Request request) { return run_awaitable(client.async_send(std::move(request))); }

// Limits no answered request reaches, however busy the machine; tests of
// time-outs set their own.
ClientOptions quick_options() {
  ClientOptions o;
  o.connect_timeout = 60s;
  o.request_timeout = 60s;
  o.proxy = ProxySettings{};
  return o;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
  TestHttpServer server([](const HttpExchange&) {
    HttpReply r = HttpReply::json(200, R"(["a","b"])");
    r.headers.emplace_back("X-Mixed-Case", "  value  ");
    return r;
  });
  auto options = quick_options();
  options.default_headers = {{"Accept", "application/json"}, {"X-Default", "one"}};
  Client client(options);
  auto r = send(client, Request::get(server.url("/_all_dbs"), {{"X-Default", "two"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"(["a","b"])");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("x-mixed-case"), "value");
  EXPECT_EQ(r->header("x-absent"), std::nullopt);
  EXPECT_GE(r->body.capacity(), r->body.size() + kBodyPadding);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/_all_dbs");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  // A request header replaces the default of the same name.
  int defaults = 0;
  for (const auto& [n, v] : seen[0].headers) defaults += n == "x-default";
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(seen[0].header("x-default"), "two");
}

TEST(HttpClient, MethodsAndBodies) {
  TestHttpServer server([](const HttpExchange& ex) {
    HttpReply r = HttpReply::json(201, ex.method + ":" + ex.body);
    return r;
  });
  Client client(quick_options());

  auto post = send(client, Request::post(server.url("/db/_bulk_get"), R"({"docs":[]})", {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, R"(POST:{"docs":[]})");

  auto put = send(client, Request::put(server.url("/bucket/key"), "bytes"));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "PUT:bytes");

  auto head = send(client, Request::head(server.url("/bucket")));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 201);
  EXPECT_TRUE(head->body.empty());
  EXPECT_TRUE(head->header("content-length").has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // No form encoding is announced for a body without a Content-Type, and no
  // "100 Continue" is awaited.
  EXPECT_EQ(seen[1].header("content-type"), "");
  EXPECT_EQ(seen[1].header("content-length"), "5");
  for (const auto& ex : seen) EXPECT_EQ(ex.header("expect"), "");
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  TestHttpServer server([](const HttpExchange& ex) {
    HttpReply r = HttpReply::status_only(302);
    r.headers = {{"Location", "/elsewhere"}};
    return r;
  });
  Client client(quick_options());
  auto r = send(client, Request::get(server.url("/start")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, CopiesShareKeptAliveConnections) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "{}"); });
  Client client(quick_options());
  Client copy = client;
  for (int i = 0; i < 6; ++i) {
    auto r = send(i % 2 == 0 ? client : copy, Request::get(server.url("/x")));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

struct FailureCase {
  const char* name;
  HttpReply reply;
  ErrorKind kind;
  const char* fragment;
};

TEST(HttpClient, TransportFailuresBecomeClassifiedErrors) {
  HttpReply huge = HttpReply::status_only(200);
  huge.headers = {{"Content-Length", std::to_string(kMaxBodyBytes + 1)}};
  const FailureCase cases[] = {
      {"never answers", HttpReply::hang(), ErrorKind::Timeout, "timed out"},
      {"closes without answer", HttpReply::close(), ErrorKind::Io, "Empty reply"},
      {"closes mid-body", HttpReply::truncated(200, R"(["a",)"), ErrorKind::Io, "transfer closed"},
      // curl takes an answer cut within its headers for a whole one.
      {"closes within the headers", HttpReply::cut_headers(200), ErrorKind::Io,
       "the connection closed before the end of the answer's headers"},
      {"announces an enormous body", huge, ErrorKind::TooLarge, "response body larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(TestHttpServer::sequence({c.reply}));
    auto options = quick_options();
    options.request_timeout = 300ms;
    Client client(options);
    const auto started = std::chrono::steady_clock::now();
    auto r = send(client, Request::get(server.url("/db")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(server.url("/db")), std::string::npos) << r.error().message();
    // A time-out may fire late on a busy machine, never early.
    if (c.kind == ErrorKind::Timeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    }
  }
}

// A peer that sends a byte a second would hold a request for as long as the
// request time-out allows; the low-speed limit ends it.
TEST(HttpClient, LowSpeedLimitEndsATrickle) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::trickle(200, R"(["a","b","c"])", 300ms); });
  auto options = quick_options();
  options.request_timeout = 120s;  // only a safety net; the low-speed limit must act first
  options.low_speed_bytes = 1000;
  options.low_speed_time = 1s;
  Client client(options);
  auto r = send(client, Request::get(server.url("/slow")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().message();
  EXPECT_NE(r.error().message().find("too slow"), std::string::npos) << r.error().message();
}

TEST(HttpClient, ConnectTimeOutIsATimeout) {
  // A listener whose accept queue is full leaves further connection attempts
  // unanswered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol());
  listener.bind(loopback);
  listener.listen(0);
  boost::asio::ip::tcp::socket queued(io);
  queued.connect(listener.local_endpoint());

  auto options = quick_options();
  options.connect_timeout = 200ms;
  Client client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/db";
  const auto started = std::chrono::steady_clock::now();
  auto r = send(client, Request::get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("error sending request for url (" + url + ")"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

// A plain callback, with no runtime behind it, is still completed.
TEST(HttpClient, HandlerWithoutARuntimeIsCompleted) {
  TestHttpServer server([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
  Client client(quick_options());
  std::promise<Result<Response>> done;
  client.async_send(Request::get(server.url("/_all_dbs")), [&done](Result<Response> r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "[]");
}

TEST(HttpClient, BodyLimitIsTheClients) {
  const std::string body(100, 'x');
  struct Case {
    std::size_t limit;
    bool fits;
  };
  const Case cases[] = {{100, true}, {99, false}, {kMaxBodyBytes * 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    TestHttpServer server(TestHttpServer::sequence({HttpReply::json(200, body)}));
    auto options = quick_options();
    options.max_body_bytes = c.limit;
    Client client(options);
    auto r = send(client, Request::get(server.url("/db")));
    ASSERT_EQ(r.ok(), c.fits) << (r ? std::string() : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, body);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
      EXPECT_NE(r.error().message().find("larger than 99 bytes"), std::string::npos) << r.error().message();
    }
  }
}

// A body of unannounced length (chunked, as CouchDB streams its feeds) grows
// as it comes: it arrives whole, keeps the parser's padding and holds at most
// a quarter more than its size.
TEST(HttpClient, BodyOfUnannouncedLengthArrivesWhole) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string body(size, ' ');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    HttpReply reply = HttpReply::json(200, body);
    reply.headers.emplace_back("Transfer-Encoding", "chunked");
    TestHttpServer server(TestHttpServer::sequence({reply}));
    Client client(quick_options());
    auto r = send(client, Request::get(server.url("/db/_changes")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->header("content-length").has_value());
    EXPECT_TRUE(r->body == body);
    EXPECT_GE(r->body.capacity(), r->body.size() + kBodyPadding);
    EXPECT_LE(r->body.capacity(), size + size / 4 + (std::size_t{64} << 10));
  }
}

// A buffer handed in with the request receives the answer while it is large
// enough, announced length or not, so a caller's buffer serves request
// after request; an answer that outgrows it still arrives whole.
TEST(HttpClient, AnswerIsReceivedIntoTheBufferHandedIn) {
  const std::string body(std::size_t{2} << 20, 'b');
  struct Case {
    const char* name;
    bool chunked;
    std::size_t storage;
    bool same_buffer;
  };
  const Case cases[] = {
      {"announced length, buffer large enough", false, body.size() + kBodyPadding, true},
      {"chunked, buffer large enough", true, body.size() + kBodyPadding, true},
      {"announced length, buffer too small", false, 4096, false},
      {"chunked, buffer too small", true, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = HttpReply::json(200, body);
    if (c.chunked) reply.headers.emplace_back("Transfer-Encoding", "chunked");
    TestHttpServer server(TestHttpServer::sequence({reply}));
    Client client(quick_options());
    Request request = Request::get(server.url("/db/_bulk_get"));
    request.answer_storage.reserve(c.storage);
    request.answer_storage = "left over from the last answer";
    const char* const storage = request.answer_storage.data();
    auto r = send(client, std::move(request));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->body == body);
    EXPECT_GE(r->body.capacity(), r->body.size() + kBodyPadding);
    EXPECT_EQ(r->body.data() == storage, c.same_buffer);
  }
}

TEST(HttpClient, RefusedConnectionIsIoError) {
  Client client(quick_options());
  auto r = send(client, Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/_all_dbs"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_NE(r.error().message().find("error sending request for url (http://127.0.0.1:"), std::string::npos);
}

TEST(HttpClient, SensitiveHeaderIsSentButNeverShown) {
  const std::string secret = "Basic c2VjcmV0LXVzZXI6aHVudGVyMg==";
  TestHttpServer server([](const HttpExchange&) { return HttpReply::hang(); });
  auto options = quick_options();
  options.request_timeout = 200ms;
  options.sensitive_headers = {{"Authorization", secret}};
  Client client(options);
  auto r = send(client, Request::get(server.url("/x")));
  ASSERT_FALSE(r);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), secret);
  EXPECT_EQ(r.error().chain_text().find("c2VjcmV0"), std::string::npos);

  auto refused = send(client, Request::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text().find("c2VjcmV0"), std::string::npos);

  // An unusable secret fails every request, without showing it.
  auto bad_options = quick_options();
  bad_options.sensitive_headers = {{"Authorization", "Basic abc\r\nX-Injected: yes"}};
  Client bad(bad_options);
  auto refused_header = send(bad, Request::get(server.url("/x")));
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(refused_header.error().chain_text().find("abc"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, UnusableRequestsAreRefusedBeforeSending) {
  Client client(quick_options());
  const Request cases[] = {
      Request::get("file:///etc/passwd"),
      Request::get("ftp://127.0.0.1/x"),
      {"GE T", "http://127.0.0.1:1/", {}, {}, {}, {}},
      Request::get("http://127.0.0.1:1/", {{"X-Bad", "a\nb"}}),
      Request::get("http://127.0.0.1:1/", {{"Bad Name", "v"}}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    auto r = send(client, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().message();
  }
}

TEST(HttpClient, UrlCredentialsAreLeftOutOfErrors) {
  Client client(quick_options());
  const std::string port = std::to_string(closed_port());
  auto r = send(client, Request::get("http://admin:pa55word@127.0.0.1:" + port + "/_all_dbs"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text().find("pa55word"), std::string::npos) << r.error().chain_text();
  EXPECT_NE(r.error().message().find("http://127.0.0.1:" + port + "/_all_dbs"), std::string::npos);
}

TEST(HttpClient, CancellationAbortsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestHttpServer server([](const HttpExchange&) { return HttpReply::hang(); });
  // No time-out at all: a transfer the cancellation left running would hold
  // the race open until the test runner gives up on it.
  auto options = quick_options();
  options.request_timeout = 0ms;
  Client client(options);
  auto race = [&]() -> boost::asio::awaitable<std::string> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    auto outcome = co_await (client.async_send(Request::get(server.url("/slow"))) ||
                             timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 0) co_return "request finished first";
    co_return "timer";
  };
  EXPECT_EQ(run_awaitable(race()), "timer");
  // The runtime has let go of the aborted transfer.
  for (int i = 0; i < 6000 && detail::active_transfers() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(detail::active_transfers(), 0u);
}

TEST(HttpClient, ProxyFromOptionsReceivesAbsoluteFormRequests) {
  TestHttpServer proxy([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
  auto options = quick_options();
  options.proxy = ProxySettings{.http = proxy.url(), .https = "", .no_proxy = ""};
  Client client(options);
  auto r = send(client, Request::get("http://couchdb.invalid:5984/_all_dbs"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://couchdb.invalid:5984/_all_dbs");
}

TEST(HttpClient, ErrorsNeverShowProxyOrUrlUserInformation) {
  for (const std::string& proxy : test::proxies_with_credentials()) {
    SCOPED_TRACE(proxy);
    auto options = quick_options();
    options.proxy = ProxySettings{.http = proxy, .https = proxy, .no_proxy = ""};
    Client client(options);
    for (const char* url : {"http://couchdb.invalid:5984/_all_dbs", "https://couchdb.invalid/_all_dbs"}) {
      auto r = send(client, Request::get(url));
      ASSERT_FALSE(r) << url;
      EXPECT_EQ(r.error().chain_text().find(test::kPlantedMarker), std::string::npos) << r.error().chain_text();
    }
  }
  // The same for user information in the request's own URL.
  Client client(quick_options());
  const std::string port = std::to_string(closed_port());
  for (const std::string& url : std::vector<std::string>{"http://Zq9user:Zq9pass@127.0.0.1:" + port + "/x",
                                                         "http://Zq9user:Zq9pa/ss@127.0.0.1:" + port + "/x",
                                                         "http:Zq9user:Zq9pass@127.0.0.1:" + port + "/x",
                                                         "http://Zq9user:Zq9pass@127.0.0.1:99999/x"}) {
    SCOPED_TRACE(url);
    auto r = send(client, Request::get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().find(test::kPlantedMarker), std::string::npos) << r.error().chain_text();
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HttpClient, UpperCaseHttpProxyVariableIsUsed) {
  TestHttpServer proxy([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
  ScopedEnv env;
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env.set(n, nullptr);
  }
  env.set("HTTP_PROXY", proxy.url().c_str());
  ClientOptions options = quick_options();
  options.proxy.reset();  // read the environment
  Client client(options);
  auto r = send(client, Request::get("http://couchdb.invalid/db/_changes?since=0&limit=10"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://couchdb.invalid/db/_changes?since=0&limit=10");

  // NO_PROXY sends matching hosts directly.
  TestHttpServer direct([](const HttpExchange&) { return HttpReply::json(200, "{}"); });
  env.set("NO_PROXY", "127.0.0.1");
  Client bypass([] {
    ClientOptions o = quick_options();
    o.proxy.reset();
    return o;
  }());
  auto d = send(bypass, Request::get(direct.url("/x")));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(ProxySettings, ResolvedPerSchemeInDocumentedOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    ProxySettings expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"upper case wins over lower case", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}},
       {.http = "", .https = "http://a:1", .no_proxy = ""}},
      {"lower case alone", {{"https_proxy", "http://b:1"}, {"http_proxy", "http://c:1"}},
       {.http = "http://c:1", .https = "http://b:1", .no_proxy = ""}},
      {"HTTP_PROXY serves http only", {{"HTTP_PROXY", "http://p:3128"}},
       {.http = "http://p:3128", .https = "", .no_proxy = ""}},
      {"empty value falls through", {{"HTTP_PROXY", ""}, {"http_proxy", "http://c:1"}},
       {.http = "http://c:1", .https = "", .no_proxy = ""}},
      {"CGI environment ignores HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}},
       {}},
      {"CGI environment keeps http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://ok:1"}},
       {.http = "http://ok:1", .https = "", .no_proxy = ""}},
      {"exclusions", {{"no_proxy", "localhost,.internal"}},
       {.http = "", .https = "", .no_proxy = "localhost,.internal"}},
      {"not UTF-8 counts as unset",
       {{"HTTPS_PROXY", "http://p\xff:1"}, {"https_proxy", "http://b:1"}, {"HTTP_PROXY", "http://\xc3("},
        {"NO_PROXY", "a\x80"}},
       {.http = "", .https = "http://b:1", .no_proxy = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_proxy_settings([&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.http, c.expected.http);
    EXPECT_EQ(got.https, c.expected.https);
    EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
  }
}

TEST(HttpHelpers, StatusErrorsAndRedaction) {
  struct Case {
    long status;
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {404, "http://h/db", "HTTP status client error (404 Not Found) for url (http://h/db)"},
      {401, "https://u:p@h:5984/db/_bulk_get",
       "HTTP status client error (401 Unauthorized) for url (https://h:5984/db/_bulk_get)"},
      {503, "http://h/", "HTTP status server error (503 Service Unavailable) for url (http://h/)"},
      {599, "http://h/", "HTTP status server error (599) for url (http://h/)"},
      {301, "http://h/", "HTTP status redirection (301 Moved Permanently) for url (http://h/)"},
  };
  for (const auto& c : cases) {
    Error e = status_error(c.status, c.url);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(HttpHelpers, HeaderValueValidity) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("Basic YTpi\tx"));
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_TRUE(is_valid_header_name("X-Amz-Date"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("a:b"));
}

}  // namespace
}  // namespace dravik::http
