// The real binary as a careless operator or a hostile environment meets it:
// credentials in cluster URLs, proxy variables and the S3 endpoint never
// reach standard output, standard error, the run logs or the stored objects;
// configuration and secrets files that are not small regular files end the
// start at once; and standard descriptors closed by the parent never become
// the program's files or sockets.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_couch.h"
#include "support/gunzip.h"
#include "support/planted_secrets.h"
#include "support/process.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using test::kPlantedMarker;

// A job over every database of `cluster_url` into `dir`/backup, logs under
// `dir`/state, failing at once rather than retrying.
std::string config_text(const std::string& cluster_url, const test::TempDir& dir, const std::string& target = "") {
  return R"(
clusters:
  - name: local
    url: ")" + cluster_url + R"("
db_selectors:
  - name: all
    regex: [".*"]
targets:
  - name: out
    type: local
    value: ")" + (target.empty() ? "file://" + dir.path() + "/backup/" : target) + R"("
options:
  - name: default
    retry_attempts: 0
jobs:
  - name: once
    cluster: local
    target: out
    secret: main
    db_selector:
      - name: all
)";
}

const char* const kSecrets = "- {name: main, login: admin, pass: Zq9-secret-pass}\n";

// Every byte the program left in files under `dir`'s backup and state
// directories, gzip members inflated.
std::string files_written(const test::TempDir& dir) {
  std::string all;
  for (const char* sub : {"/backup", "/state"}) {
    if (!fs::exists(dir.path() + sub)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() + sub)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = test::read_file(entry.path().string());
      all += entry.path().string() + "\n" + bytes + "\n";
      if (entry.path().extension() == ".gz") all += test::gunzip(bytes).value_or("(not gzip)") + "\n";
    }
  }
  return all;
}

// Runs the program with `environment` (assignments for the shell) and the
// proxy variables cleared unless it sets them.
test::CommandResult run_program(const test::TempDir& dir, const std::string& config, const std::string& secrets,
                                const std::string& environment = "") {
  return test::run_command("unset HTTPS_PROXY HTTP_PROXY https_proxy http_proxy NO_PROXY no_proxy ALL_PROXY all_proxy; " +
                           environment + " DRAVIK_STATE_DIR=" + test::shell_quoted(dir.path() + "/state") +
                           " DRAVIK_LOG=trace " + test::shell_quoted(DRAVIK_BINARY) + " " + test::shell_quoted(config) + " " + test::shell_quoted(secrets));
}

TEST(BadInputFiles, EndWithAnErrorNamingTheFileWithinASecond) {
  test::TempDir dir;
  const std::string config = dir.write("config.yaml", config_text("http://127.0.0.1:1/", dir));
  const std::string secrets = dir.write("secrets.yaml", kSecrets);
  const std::string fifo = dir.path() + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.path() + "/large.yaml";
  {
    std::ofstream(large) << "- {name: main, login: admin, pass: x}\n";
    fs::resize_file(large, 100u << 20);  // sparse: the size without the disk space
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {large, "the file is larger than the limit of 4194304 bytes"},
      {dir.path(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    for (const bool as_secrets : {true, false}) {
      SCOPED_TRACE(c.path + (as_secrets ? " as secrets" : " as configuration"));
      // A bounded address space and a kill after ten seconds keep a program
      // that reads for ever from taking the machine down with it; such a
      // program ends killed, not with status 1.
      const auto r = test::run_command("ulimit -v 4194304; timeout -s KILL 10 " + test::shell_quoted(DRAVIK_BINARY) + " " +
                                       test::shell_quoted(as_secrets ? config : c.path) + " " +
                                       test::shell_quoted(as_secrets ? c.path : secrets));
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "Error: " + std::string(as_secrets ? "secrets file " : "configuration file ") + c.path + ": " +
                           c.error + "\n");
    }
  }
}

TEST(ClusterUrl, FormsWithoutSchemeOrSlashesAreRefusedWithoutEchoingThem) {
  const std::string message =
      "cluster URL must start with http:// or https:// and hold no white space, control characters or backslashes";
  for (const char* url : {"admin:Zq9pass@couch:5984", "http:admin:Zq9pass@127.0.0.1:1",
                                "http:/admin:Zq9pass@127.0.0.1:1/", "https:\\\\admin:Zq9pass@127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    test::TempDir dir;
    const std::string config = dir.write("config.yaml", config_text(url, dir));
    const auto r = run_program(dir, config, dir.write("secrets.yaml", kSecrets));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("Error: configuration file " + config + ": clusters[0].url: " + message, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find(kPlantedMarker), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPlantedMarker), std::string::npos) << r.err;
  }
}

TEST(ProxyCredentials, NeverPrintedForAnyValueOfAnyVariable) {
  test::FakeCouch couch({{"orders", {test::HttpReply::json(200, test::changes_page(test::live_rows({"a"}), "1"))}, {}}});
  for (const char* variable : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
    for (const std::string& proxy : test::proxies_with_credentials()) {
      SCOPED_TRACE(std::string(variable) + "=" + proxy);
      test::TempDir dir;
      const std::string config = dir.write("config.yaml", config_text(couch.url() + "/", dir));
      const auto r = run_program(dir, config, dir.write("secrets.yaml", kSecrets),
                                 std::string(variable) + "=" + test::shell_quoted(proxy));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_NE(r.out.find("HTTP proxy enabled var=" + std::string(variable)), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(kPlantedMarker), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(kPlantedMarker), std::string::npos) << r.err;
      const std::string files = files_written(dir);
      EXPECT_EQ(files.find(kPlantedMarker), std::string::npos) << files;
    }
  }
}

// The whole output of runs that fail in many ways while credentials sit in
// the cluster URL, the secrets file, a proxy variable and the S3 endpoint,
// and a server echoes the S3 credentials back in encoded forms.
TEST(PlantedSecrets, NoByteReachesOutputLogsOrObjects) {
  const std::string token = "Zq9token/abc+def==";
  const std::string key_id = "AKIAZQ9LEAKTEST";
  test::TestHttpServer s3([&](const test::HttpExchange& request) {
    if (request.method == "HEAD") return test::HttpReply::status_only(200);
    return test::HttpReply{test::HttpReply::Action::Respond, 403, {},
                           "<Error><Code>InvalidToken</Code><Message>token Zq9token%2Fabc%2Bdef%3D%3D, "
                           "{\"key\":\"AKIAZQ9LEAKTEST\",\"token\":\"Zq9token\\/abc+def==\"}</Message></Error>"};
  });
  const std::string s3_endpoint = "http://Zq9s3user:Zq9s3pass@127.0.0.1:" + std::to_string(s3.port());
  const std::string aws = "HOME=/nonexistent AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null "
                          "AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_REGION=us-east-1 AWS_MAX_ATTEMPTS=1 "
                          "AWS_ACCESS_KEY_ID=" + key_id + " AWS_SECRET_ACCESS_KEY=Zq9secret/key+x= "
                          "AWS_SESSION_TOKEN=" + test::shell_quoted(token) + " AWS_ENDPOINT_URL_S3=" + test::shell_quoted(s3_endpoint) +
                          " NO_PROXY=127.0.0.1 HTTPS_PROXY=" + test::shell_quoted("http://Zq9puser:Zq9p/ss@127.0.0.1:1");
  for (const std::string& target : std::vector<std::string>{"", "s3://bucket/backups/"}) {
    SCOPED_TRACE(target.empty() ? "local target" : target);
    test::FakeCouch couch({
        {"orders", {test::HttpReply::json(200, test::changes_page(test::live_rows({"a", "b"}), "2"))}, {}},
        {"broken", {test::HttpReply::status_only(500)}, {}},
        {"denied", {test::HttpReply::status_only(401)}, {}},
    });
    const std::string cluster = "http://Zq9admin:Zq9cluster@" + couch.url().substr(std::string("http://").size()) + "/";
    test::TempDir dir;
    const std::string config = dir.write("config.yaml", config_text(cluster, dir, target));
    const auto r = run_program(dir, config, dir.write("secrets.yaml", kSecrets), aws);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The runs did fail, so error texts were written.
    EXPECT_NE(r.out.find(target.empty() ? "500" : "InvalidToken"), std::string::npos) << r.out;
    const std::string everything = r.out + r.err + files_written(dir);
    for (const char* secret : {kPlantedMarker, "ZQ9"}) {
      EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
    }
  }
}

// The targets of fds 0, 1 and 2 of process `pid`.
std::vector<std::string> standard_descriptors(pid_t pid) {
  std::vector<std::string> out;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    out.push_back(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string());
  }
  return out;
}

// True once process `pid` runs the program and holds an epoll descriptor.
bool runtime_started(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (fs::read_symlink(proc + "/exe", ec) != fs::path(DRAVIK_BINARY)) return false;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]") return true;
  }
  return false;
}

TEST(StandardDescriptors, ClosedOnesAreHeldByDevNull) {
  test::FakeCouch couch({{"orders", {test::HttpReply::json(200, test::changes_page(test::live_rows({"a", "b"}), "2"))}, {}}});
  // A run with all three closed: it completes, and no log line lands in a file.
  {
    test::TempDir dir;
    const std::string config = dir.write("config.yaml", config_text(couch.url() + "/", dir));
    const auto r = run_program(dir, config, dir.write("secrets.yaml", kSecrets), "exec 0<&- 1>&- 2>&-;");
    EXPECT_EQ(r.exit_status, 0);
    const std::string files = files_written(dir);
    EXPECT_NE(files.find("complete: true"), std::string::npos) << files;
    EXPECT_NE(files.find("\"_id\":\"b\""), std::string::npos) << files;
    for (const char* log_text : {"INFO", "DEBUG", "TRACE", "scheduler"}) {
      EXPECT_EQ(files.find(log_text), std::string::npos) << log_text << " in " << files;
    }
  }
  // A waiting process, each of whose standard descriptors was closed in turn:
  // /dev/null holds the number, not the runtime's or a run's own files.
  const char* const waiting = R"(
clusters: [{name: c, url: "http://127.0.0.1:1/"}]
db_selectors: [{name: all, regex: [".*"]}]
scheduler: [{name: never, type: OnCalendar, value: "0 0 0 1 1 *"}]
jobs: [{name: j, cluster: c, scheduler: never, db_selector: [{name: all}]}]
)";
  for (const std::string& closing : std::vector<std::string>{"0<&- 1>&- 2>&-", "1>&-", "2>&-"}) {
    SCOPED_TRACE(closing);
    test::TempDir dir;
    const auto started = test::run_command("sh -c 'exec " + std::string(DRAVIK_BINARY) + " " +
                                           test::shell_quoted(dir.write("config.yaml", waiting)) + " " +
                                           test::shell_quoted(dir.write("secrets.yaml", "[]\n")) + " " + closing +
                                           "' >/dev/null 2>&1 </dev/null & echo $!");
    const pid_t pid = std::stoi(started.out);
    // Once the runtime has made its own descriptors (its epoll instance
    // among them), any closed number would have gone to one of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runtime_started(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(runtime_started(pid));
    const std::vector<std::string> held = standard_descriptors(pid);
    ::kill(pid, SIGKILL);
    for (int fd = 0; fd <= 2; ++fd) {
      const bool closed = closing.find(std::to_string(fd) + "<&-") != std::string::npos ||
                          closing.find(std::to_string(fd) + ">&-") != std::string::npos;
      if (closed) {
        EXPECT_EQ(held[static_cast<std::size_t>(fd)], "/dev/null") << "fd " << fd;
      }
    }
  }
}

}  // namespace
}  // namespace dravik
