// dravik-restore against targets that are not there, echo what they are
// sent, or break their answers: the tool ends in time, retries what is worth
// retrying, and never prints the login it sent.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "couch/request.h"
#include "format/backup_summary.h"
#include "format/gzip.h"
#include "support/process.h"
#include "support/test_http_server.h"

namespace dravik {
namespace {

constexpr const char* kLogin = "probe";
constexpr const char* kPass = "Pw0rd-shortX";

// A backup of database "orders" with two documents, in a local directory.
std::string write_backup(const test::TempDir& dir) {
  const std::string answer =
      R"({"results":[{"id":"a","docs":[{"ok":{"_id":"a","_rev":"1-a","v":1}}]},)"
      R"({"id":"b","docs":[{"ok":{"_id":"b","_rev":"1-b","v":2}}]}]})";
  auto gz = gzip::compress(std::make_shared<const std::string>(answer), std::nullopt);
  EXPECT_TRUE(gz);
  const std::string& bytes = **gz;
  dir.write("backup/orders/data-000000.json.gz", bytes);
  BackupSummary s;
  s.database_name = "orders";
  s.received_batches = 1;
  s.successful_batches = 1;
  s.saved_docs = 2;
  s.sent_batches = 1;
  s.feed_complete = true;
  s.objects = std::vector<StoredObject>{{"data-000000.json.gz", 2, bytes.size(), stored_sha256(bytes)}};
  dir.write("backup/orders/summary.yaml", summary_to_yaml(s));
  return dir.path() + "/backup";
}

test::CommandResult run_restore(const test::TempDir& dir, const std::string& url) {
  const std::string secrets =
      dir.write("secrets.yaml", std::string("- name: couch\n  login: ") + kLogin + "\n  pass: " + kPass + "\n");
  return test::run_command(test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " + test::shell_quoted(write_backup(dir)) + " --to " + test::shell_quoted(url) +
                           " --create --secrets " + test::shell_quoted(secrets) + " --secret couch </dev/null");
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

void expect_no_login(const test::CommandResult& r) {
  const std::string basic = basic_auth_header_value(kLogin, kPass).substr(6);
  for (const std::string& secret : {std::string(kPass), basic, std::string("Pw0rd")}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

// Nothing listens: the first request fails at once, and the tool says so
// instead of retrying for minutes.
TEST(RestoreHostileTarget, AClusterThatIsNotThereEndsTheRestoreAtOnce) {
  test::TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_restore(dir, url);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find(url), std::string::npos) << all;
  EXPECT_NE(all.find("Failed to connect"), std::string::npos) << all;
  // The retries of an unreachable cluster used to take almost five minutes.
  EXPECT_LT(took, std::chrono::seconds(30));
  expect_no_login(r);
}

TEST(RestoreHostileTarget, AnswersAreQuotedWithoutTheLoginSent) {
  struct Case {
    std::string name;
    test::HttpHandler handler;
  };
  const std::vector<Case> cases = {
      {"401 echoing the Authorization header",
       [](const test::HttpExchange& r) {
         return test::HttpReply::json(401, R"({"error":"unauthorized","reason":"bad credentials: )" +
                                               r.header("authorization") + R"("})");
       }},
      {"403 echoing the login percent-encoded",
       [](const test::HttpExchange&) {
         return test::HttpReply::json(403, R"({"reason":"user probe%3APw0rd%2DshortX denied"})");
       }},
      {"_bulk_docs refusing each document with the login in its reason",
       [](const test::HttpExchange& r) {
         if (r.method == "GET") return test::HttpReply::json(200, R"({"doc_count":0,"doc_del_count":0})");
         std::string flood = "[";
         for (int i = 0; i < 100000; ++i) {
           flood += std::string(i > 0 ? "," : "") + R"({"id":"x","error":"forbidden","reason":")" +
                    r.header("authorization") + R"("})";
         }
         return test::HttpReply::json(201, flood + "]");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestHttpServer server(c.handler);
    test::TempDir dir;
    const auto r = run_restore(dir, server.url());
    EXPECT_NE(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("[redacted]"), std::string::npos) << r.out << r.err;
    expect_no_login(r);
    // Two documents sent: never more refused than that, a few lines printed.
    EXPECT_EQ(r.out.find("100000"), std::string::npos) << r.out;
    EXPECT_LT(r.out.size() + r.err.size(), 20000u) << r.out << r.err;
  }
}

// An answer cut within its headers is a broken connection: retried, and the
// restore completes, instead of counting the documents as refused.
TEST(RestoreHostileTarget, AnAnswerCutWithinItsHeadersIsRetried) {
  std::mutex mutex;
  int cut = 0;
  std::vector<std::string> bulk_bodies;
  test::TestHttpServer server([&](const test::HttpExchange& r) {
    std::lock_guard lock(mutex);
    if (r.method == "GET") return test::HttpReply::json(200, R"({"doc_count":0,"doc_del_count":0})");
    if (cut++ == 0) return test::HttpReply::cut_headers(201);
    bulk_bodies.push_back(r.body);
    return test::HttpReply::json(201, R"([{"id":"a","rev":"1-a"},{"id":"b","rev":"1-b"}])");
  });
  test::TempDir dir;
  const auto r = run_restore(dir, server.url());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("orders: 2 documents written from 1 objects"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("refused"), std::string::npos) << r.out;
  std::lock_guard lock(mutex);
  EXPECT_EQ(cut, 2);
  EXPECT_EQ(bulk_bodies.size(), 1u);
}

// Targets that never answer well: each row ends with exit 2 and a message
// naming its cause, within the client's bounds for one request (retries
// stop starting 120 s after the first attempt, a trickle fails at the
// low-speed limit). The rows run at once; the upper bound is one only a
// hang would reach (before these bounds a row took 12 to 60 minutes).
TEST(RestoreHostileTarget, ATargetThatNeverAnswersWellEndsWithItsCause) {
  struct Row {
    std::string name;
    test::HttpHandler handler;  // empty: no server, `url` as given
    std::string url;
    std::vector<std::string> causes;  // one of them names the cause
  };
  const std::vector<Row> rows = {
      {"closes every connection", [](const test::HttpExchange&) { return test::HttpReply::close(); }, "",
       {"Empty reply from server", "connection"}},
      {"answers 500", [](const test::HttpExchange&) { return test::HttpReply::json(500, R"({"error":"boom"})"); },
       "", {"500"}},
      {"trickles one byte a second",
       [](const test::HttpExchange&) {
         return test::HttpReply::trickle(200, R"({"doc_count":0,"doc_del_count":0,"pad":")" + std::string(4096, 'x') + R"("})",
                                         std::chrono::milliseconds(1000));
       },
       "", {"timed out", "too slow", "Timeout"}},
      // Resolved in a namespace with loopback alone, so that no query leaves.
      {"an unknown host", nullptr, "http://no-such-host.invalid:5984", {"resolve"}},
  };
  const bool isolated = test::run_command("unshare -r -n true >/dev/null 2>&1").exit_status == 0;
  std::vector<std::unique_ptr<test::TestHttpServer>> servers;
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  std::vector<std::future<std::pair<test::CommandResult, std::chrono::steady_clock::duration>>> runs;
  for (const auto& row : rows) {
    std::string url = row.url;
    if (row.handler) {
      servers.push_back(std::make_unique<test::TestHttpServer>(row.handler));
      url = servers.back()->url();
    }
    dirs.push_back(std::make_unique<test::TempDir>());
    const test::TempDir& dir = *dirs.back();
    const bool wrap = !row.handler;
    if (wrap && !isolated) {
      // Never resolved where a query could leave the machine.
      runs.push_back(std::async(std::launch::deferred, [] {
        return std::make_pair(test::CommandResult{}, std::chrono::steady_clock::duration{});
      }));
      continue;
    }
    runs.push_back(std::async(std::launch::async, [&dir, url, wrap] {
      const std::string secrets =
          dir.write("secrets.yaml", std::string("- name: couch\n  login: ") + kLogin + "\n  pass: " + kPass + "\n");
      const auto started = std::chrono::steady_clock::now();
      auto r = test::run_command(std::string(wrap ? "unshare -r -n " : "") + test::shell_quoted(DRAVIK_RESTORE_BINARY) + " " +
                                 test::shell_quoted(write_backup(dir)) + " --to " + test::shell_quoted(url) + " --create --secrets " +
                                 test::shell_quoted(secrets) + " --secret couch </dev/null");
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - started);
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto [r, took] = runs[i].get();
    if (!rows[i].handler && !isolated) {
      std::printf("skipped %s: no network namespace to resolve it in\n", rows[i].name.c_str());
      continue;
    }
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    const std::string all = r.out + r.err;
    bool named = false;
    for (const auto& cause : rows[i].causes) named = named || all.find(cause) != std::string::npos;
    EXPECT_TRUE(named) << all;
    expect_no_login(r);
    EXPECT_LT(took, std::chrono::seconds(480));
    std::printf("%s: exit %d after %lld s\n", rows[i].name.c_str(), r.exit_status,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  }
}

}  // namespace
}  // namespace dravik
