/*
 * Serves canned CouchDB replies from a test HTTP server and builds their JSON bodies. The
 * constructor turns each database into a script with a cursor, and the server's handler hands
 * requests to answer(), which picks a reply by method and target. A `_changes` request moves its
 * database's cursor on; the other replies leave the scripts as they are.
 */
#include "support/fake_couch.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "util/percent.h"

namespace dravik::test {

std::string changes_page(const std::string& rows, const std::string& last_seq_json) {
  return "{\"results\":[" + rows + "],\"last_seq\":" + last_seq_json + ",\"pending\":0}";
}

// All rows carry seq 1, and ids "a" and "b" get revisions "1-a" and "1-b".
std::string live_rows(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    nlohmann::json row = {{"seq", 1}, {"id", id}, {"changes", nlohmann::json::array({{{"rev", "1-" + id}}})}};
    out += row.dump();
  }
  return out;
}

HttpReply bulk_get_all_ok(const std::string& request_body) {
  // Parsing does not throw here: a body that is not JSON, or has no "docs", gets a 200 with an
  // empty result list.
  nlohmann::json request = nlohmann::json::parse(request_body, nullptr, false);
  nlohmann::json results = nlohmann::json::array();
  if (request.is_object() && request.contains("docs")) {
    for (const auto& doc : request["docs"]) {
      const std::string id = doc.value("id", "");
      nlohmann::json ok = {{"_id", id}, {"_rev", doc.value("rev", "1-" + id)}};
      results.push_back({{"id", id}, {"docs", nlohmann::json::array({{{"ok", ok}}})}});
    }
  }
  return HttpReply::json(200, nlohmann::json{{"results", results}}.dump());
}

// The shared_ptr lets the const handler lambda move the cursors, and a copy of the lambda would
// use the same ones.
FakeCouch::FakeCouch(std::vector<FakeCouchDb> dbs)
    : server_([scripts = std::make_shared<std::vector<Script>>([&] {
                 std::vector<Script> out;
                 for (auto& db : dbs) out.push_back(Script{std::move(db), 0});
                 return out;
               }())](const HttpExchange& request) { return answer(*scripts, request); }) {}

HttpReply FakeCouch::answer(std::vector<Script>& scripts, const HttpExchange& request) {
  if (request.method == "GET" && request.target == "/_all_dbs") {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& s : scripts) names.push_back(s.db.name);
    return HttpReply::json(200, names.dump());
  }
  for (auto& s : scripts) {
    // The closing slash keeps database "a" from taking requests meant for "ab".
    const std::string prefix = "/" + percent_encode(s.db.name) + "/";
    if (request.target.rfind(prefix, 0) != 0) continue;
    const std::string rest = request.target.substr(prefix.size());
    if (request.method == "GET" && rest.rfind("_changes?", 0) == 0) {
      if (s.next < s.db.changes.size()) return s.db.changes[s.next++];
      return HttpReply::json(200, changes_page("", "0"));
    }
    if (request.method == "POST" && rest == "_bulk_get") {
      return s.db.bulk_get ? *s.db.bulk_get : bulk_get_all_ok(request.body);
    }
  }
  return HttpReply::json(404, R"({"error":"not_found","reason":"missing"})");
}

std::vector<std::string> FakeCouch::changes_targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) {
    if (r.target.find("/_changes?") != std::string::npos) out.push_back(r.target);
  }
  return out;
}

}  // namespace dravik::test
