#include "restore/backup_summary.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace dravik {
namespace {

Error summary_error(std::string_view what) { return Error::invalid_data(fmt::format("summary.yaml: {}", what)); }

}  // namespace

Result<BackupSummary> parse_backup_summary(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return summary_error(e.what());
  }
  if (!root.IsMap()) return summary_error("not a mapping");

  // Iterated rather than looked up: a repeated key must not pass unseen.
  std::map<std::string, YAML::Node> fields;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) return summary_error("a key that is not text");
    const std::string key = entry.first.Scalar();
    if (!fields.emplace(key, entry.second).second) return summary_error(fmt::format("key {} appears twice", key));
  }

  BackupSummary out;
  std::string fault;
  const auto field = [&](const char* key) -> const YAML::Node* {
    auto it = fields.find(key);
    if (it == fields.end()) {
      if (fault.empty()) fault = fmt::format("missing key {}", key);
      return nullptr;
    }
    return &it->second;
  };
  const auto wrong = [&](const char* key, const char* type) {
    if (fault.empty()) fault = fmt::format("{} is not {}", key, type);
  };
  const auto text = [&](const char* key, std::string& into) {
    const YAML::Node* n = field(key);
    if (n == nullptr) return;
    if (!n->IsScalar()) return wrong(key, "text");
    into = n->Scalar();
  };
  const auto count = [&](const char* key, std::uint64_t& into) {
    const YAML::Node* n = field(key);
    if (n == nullptr) return;
    if (!n->IsScalar() || n->Tag() == "!" || n->Scalar().empty() ||
        n->Scalar().find_first_not_of("0123456789") != std::string::npos) {
      return wrong(key, "a whole number");
    }
    try {
      into = n->as<std::uint64_t>();
    } catch (const YAML::Exception&) {
      wrong(key, "a whole number");
    }
  };
  const auto flag = [&](const char* key, bool& into) {
    const YAML::Node* n = field(key);
    if (n == nullptr) return;
    if (!n->IsScalar() || (n->Scalar() != "true" && n->Scalar() != "false")) return wrong(key, "true or false");
    into = n->Scalar() == "true";
  };
  const auto ids = [&](const char* key, std::vector<std::string>& into) {
    const YAML::Node* n = field(key);
    if (n == nullptr) return;
    if (n->IsNull()) return;
    if (!n->IsSequence()) return wrong(key, "a list");
    for (const auto& item : *n) {
      if (!item.IsScalar()) return wrong(key, "a list of ids");
      into.push_back(item.Scalar());
    }
  };

  text("database_name", out.database_name);
  count("successful_batches", out.successful_batches);
  count("partial_batches", out.partial_batches);
  count("failed_batches", out.failed_batches);
  count("total_docs", out.total_docs);
  count("saved_docs", out.saved_docs);
  ids("missing_doc_ids", out.missing_doc_ids);
  ids("failed_doc_ids", out.failed_doc_ids);
  ids("conflicting_doc_ids", out.conflicting_doc_ids);
  if (const YAML::Node* sent = field("sent_batches"); sent != nullptr && !sent->IsNull() &&
                                                      !(sent->IsScalar() && sent->Scalar() == "null")) {
    std::uint64_t value = 0;
    count("sent_batches", value);
    out.sent_batches = value;
  }
  flag("feed_complete", out.feed_complete);
  flag("complete", out.complete);
  if (fields.count("attachment_mode") != 0) {
    std::string mode;
    text("attachment_mode", mode);
    if (mode != "content" && mode != "stubs") {
      wrong("attachment_mode", "content or stubs");
    } else {
      out.attachment_mode = mode;
    }
  }
  if (!fault.empty()) return summary_error(fault);
  return out;
}

}  // namespace dravik
