// Many requests in flight through one Client: they share a few kept-alive
// connections and are driven from the runtime's own reactor, with no thread
// per request and no transfer thread.
// Reports requests per second over loopback, the connections the server saw
// and the process's thread count while the requests were in flight.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/client.h"
#include "support/test_http_server.h"

namespace {

using namespace std::chrono_literals;
using dravik::http::Client;
using dravik::http::Request;

constexpr auto kBody = R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-x"}}]}]})";

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

void BM_RequestsInFlight(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  dravik::test::TestHttpServer server(
      [](const dravik::test::HttpExchange&) { return dravik::test::HttpReply::json(200, kBody); });
  dravik::http::ClientOptions options;
  options.connect_timeout = 2s;
  options.request_timeout = 30s;
  options.proxy = dravik::http::ProxySettings{};
  const Client client(options);
  const std::string url = server.url("/db/_bulk_get");
  const std::string request_body = R"({"docs":[{"id":"a"}]})";
  const dravik::http::Headers headers = {{"Content-Type", "application/json"}};
  std::size_t failures = 0;
  std::size_t peak_threads = 0;

  for (auto _ : state) {
    boost::asio::io_context io;
    std::atomic<std::size_t> started{0};
    for (std::size_t i = 0; i < in_flight; ++i) {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            ++started;
            auto r = co_await client.async_send(Request::post(url, request_body, headers));
            if (!r || r->status != 200) ++failures;
          },
          boost::asio::detached);
    }
    // Let every request start, then look at the threads while they run.
    io.run_one();
    peak_threads = std::max(peak_threads, thread_count());
    io.run();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in_flight));
  state.counters["connections"] = static_cast<double>(server.connections_accepted());
  state.counters["threads"] = static_cast<double>(peak_threads);
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_RequestsInFlight)->Arg(1)->Arg(16)->Arg(32)->Arg(33)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
