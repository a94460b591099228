#include "restore/verify.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "restore/backup_object.h"
#include "restore/backup_summary.h"
#include "util/base64.h"

namespace dravik {

std::string VerifyReport::display_name() const {
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return database;
  return folder.substr(0, slash + 1) + database;
}

std::string VerifyReport::verdict() const {
  if (access_error) return "unreadable";
  if (problem_count > 0) return "damaged";
  if (complete != true || feed_complete != true) return "incomplete";
  if (stub_documents > 0 && attachment_mode != "stubs") return "incomplete";
  return "ok";
}

std::string attachment_digest(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(content.data(), content.size(), md, &size, EVP_md5(), nullptr) != 1) return "";
  return "md5-" + base64_encode(std::string_view(reinterpret_cast<const char*>(md), size));
}

std::optional<std::string> attachment_problem(const ParsedObject& object, const StoredAttachment& a,
                                              std::uint64_t& bytes) {
  auto content = object.attachment_content(a);
  if (!content) return "data is not Base64";
  bytes += content->size();
  if (!a.length) return std::string("no length");
  if (*a.length != content->size()) return fmt::format("length {}, content {} bytes", *a.length, content->size());
  if (!a.digest) return std::string("no digest");
  if (a.encoded) return std::nullopt;
  const std::string actual = attachment_digest(*content);
  if (*a.digest != actual) return fmt::format("digest {}, content {}", *a.digest, actual);
  return std::nullopt;
}

void VerifyReport::add_problem(std::string text) {
  ++problem_count;
  if (problems.size() < kMaxListedProblems) problems.push_back(std::move(text));
}

boost::asio::awaitable<Result<Bytes>> async_read_object(const ObjectStore& store, const std::string& key) {
  auto parsed = ObjectKey::parse(key);
  if (!parsed) co_return std::move(parsed).error();
  co_return co_await store.async_get(std::move(*parsed));
}

bool is_access_error(const Error& error) {
  return error.kind() != ErrorKind::NotFound && error.kind() != ErrorKind::InvalidData;
}

boost::asio::awaitable<VerifyReport> verify_database(const ObjectStore& store, const DatabaseBackup& backup) {
  VerifyReport report;
  report.database = backup.database;
  report.folder = backup.relative_folder;

  std::optional<BackupSummary> summary;
  if (!backup.summary_key) {
    report.add_problem("no summary.yaml");
  } else {
    auto bytes = co_await async_read_object(store, *backup.summary_key);
    if (!bytes) {
      if (is_access_error(bytes.error())) {
        report.access_error = "summary.yaml: " + bytes.error().message();
        co_return report;
      }
      report.add_problem("summary.yaml: " + bytes.error().message());
    } else {
      auto parsed = parse_backup_summary(**bytes);
      if (!parsed) {
        report.add_problem(parsed.error().message());
      } else {
        summary = std::move(*parsed);
        report.complete = summary->complete;
        report.feed_complete = summary->feed_complete;
        report.attachment_mode = summary->attachment_mode;
        report.shard = summary->shard;
        report.run_started = summary->run_started;
        report.run_ended = summary->run_ended;
        if (summary->database_name != backup.database) {
          report.add_problem(fmt::format("summary.yaml names database \"{}\"", summary->database_name));
        }
      }
    }
  }

  const ObjectPlan plan = plan_objects(backup, summary ? summary->sent_batches : std::nullopt);
  report.stale_objects = plan.stale.size();
  for (const auto& name : backup.unreadable) report.add_problem(name + ": not a readable batch object name");
  for (const auto& text : plan.ambiguities) report.add_problem(text);
  for (const auto& text : plan.gaps) report.add_problem(text);

  // Ids the summary says were not saved, and those it says came back with
  // several revisions (true once seen so).
  std::unordered_set<std::string> not_saved;
  std::unordered_map<std::string, bool> conflicting;
  if (summary) {
    not_saved.insert(summary->missing_doc_ids.begin(), summary->missing_doc_ids.end());
    not_saved.insert(summary->failed_doc_ids.begin(), summary->failed_doc_ids.end());
    for (const auto& id : summary->conflicting_doc_ids) conflicting.emplace(id, false);
  }

  for (const BackupObject* object : plan.current) {
    ++report.objects;
    report.bytes += object->size;
    auto bytes = co_await async_read_object(store, object->key);
    if (!bytes) {
      if (is_access_error(bytes.error())) {
        report.access_error = object->file_name + ": " + bytes.error().message();
        co_return report;
      }
      report.add_problem(object->file_name + ": " + bytes.error().message());
      continue;
    }
    auto text = read_object_text(**bytes, object->name.compression);
    bytes = Result<Bytes>(Bytes());  // the compressed form is no longer needed
    if (!text) {
      report.add_problem(object->file_name + ": " + text.error().message());
      continue;
    }
    auto parsed = parse_backup_object(std::move(*text));
    if (!parsed) {
      report.add_problem(object->file_name + ": " + parsed.error().message());
      continue;
    }
    report.revisions += parsed->documents.size();
    for (const StoredDocument& doc : parsed->documents) {
      const std::string& id = parsed->results[doc.result].id;
      if (doc.attachment_stubs) {
        ++report.stub_documents;
        if (report.stub_ids.size() < kMaxListedProblems) report.stub_ids.push_back(id);
        if (report.attachment_mode == "content") {
          report.add_problem(fmt::format("{}: \"{}\" holds attachment stubs, summary.yaml says content was stored",
                                         object->file_name, id));
        }
      }
      for (const StoredAttachment& a : doc.attachments) {
        if (!a.has_data) continue;
        ++report.attachments;
        if (auto problem = attachment_problem(*parsed, a, report.attachment_bytes)) {
          report.add_problem(
              fmt::format("{}: \"{}\" attachment \"{}\": {}", object->file_name, id, a.name, *problem));
        }
      }
    }
    for (const StoredResult& result : parsed->results) {
      // An entry that holds only errors stored nothing: the worker counts it
      // missing, not saved.
      if (result.revisions > 0) ++report.documents;
      if (result.revisions > 0 && not_saved.count(result.id) != 0) {
        report.add_problem(fmt::format("{}: stores \"{}\", which summary.yaml lists as not saved", object->file_name,
                                       result.id));
      }
      if (auto it = conflicting.find(result.id); it != conflicting.end() && result.revisions + result.errors >= 2) {
        it->second = true;
      }
    }
  }

  // Without `sent_batches` the run that wrote the summary never finished its
  // feed (a placeholder written before the first object, or a run cut
  // short): objects of an earlier run cannot be told apart, so the counts
  // are not compared. Such a backup is reported incomplete all the same.
  if (summary && summary->sent_batches) {
    // A failed batch may still have stored some of its parts.
    const std::uint64_t batches = summary->successful_batches + summary->partial_batches;
    if (plan.batches < batches || plan.batches > batches + summary->failed_batches) {
      report.add_problem(fmt::format("{} batches have objects, summary.yaml counts {} successful or partial batches",
                                     plan.batches, batches));
    }
    if (report.documents != summary->saved_docs) {
      report.add_problem(fmt::format("{} documents stored, summary.yaml counts {} saved", report.documents,
                                     summary->saved_docs));
    }
    for (const auto& id : summary->conflicting_doc_ids) {
      if (!conflicting[id]) {
        report.add_problem(fmt::format("\"{}\" is listed as conflicting but not stored with several revisions", id));
      }
    }
  }
  co_return report;
}

}  // namespace dravik
