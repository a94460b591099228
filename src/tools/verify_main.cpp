// dravik-verify: reads every database backup below a location back and
// checks it against its summary. See docs/restore.md.
#include <cstdio>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "format/backup_layout.h"
#include "restore/location.h"
#include "restore/verify.h"
#include "tools/tool_support.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/json_writer.h"

namespace dravik {
namespace {

// Databases checked at once: reads of a remote store overlap; a local
// store is read by this many threads at most.
constexpr std::size_t kVerifyJobs = 4;

constexpr const char* kUsage =
    "Usage: dravik-verify LOCATION [--json]\n"
    "\n"
    "Checks every database backup below LOCATION (a directory, a file:// URL\n"
    "or s3://bucket/prefix): each object decompresses with matching CRC and\n"
    "length and parses, every inline attachment decodes to its length and\n"
    "digest, and the whole agrees with summary.yaml. Attachments kept as\n"
    "stubs only are reported; they leave a backup incomplete unless its\n"
    "option profile chose them (attachments: stubs).\n"
    "\n"
    "  --json   print one JSON document instead of lines (with an \"error\"\n"
    "           member when the location could not be read)\n"
    "\n"
    "Exit status: 0 every database verifies and is complete; 1 a problem was\n"
    "found; 2 a usage, access or network error.\n";

struct Totals {
  std::uint64_t objects = 0, leftovers = 0, documents = 0, bytes = 0;
  std::map<std::string, std::uint64_t> verdicts;
};

// Names the documents whose attachments were backed up as stubs only.
std::string stub_note(const VerifyReport& r) {
  std::string ids;
  for (const auto& id : r.stub_ids) ids += fmt::format("{}\"{}\"", ids.empty() ? "" : ", ", id);
  if (r.stub_documents > r.stub_ids.size()) ids += fmt::format(" and {} more", r.stub_documents - r.stub_ids.size());
  return fmt::format("{} documents hold attachment stubs only, their content is not in the backup{}: {}",
                     r.stub_documents, r.attachment_mode == "stubs" ? " (attachments: stubs)" : "", ids);
}

// "2026-12-15T02:00:07Z" for "2026-12-15T02:00:07.250Z": a table column
// needs no fraction. "-" when the summary does not say.
std::string to_the_second(const std::optional<std::string>& rfc3339) {
  if (!rfc3339) return "-";
  const std::size_t dot = rfc3339->find('.');
  if (dot == std::string::npos || rfc3339->back() != 'Z') return *rfc3339;
  return rfc3339->substr(0, dot) + "Z";
}

void print_text(const std::vector<VerifyReport>& reports, const std::vector<SkippedFolder>& skipped,
                const Totals& totals) {
  std::string out = fmt::format("{:<32} {:>8} {:>10} {:>14}  {:<10} {:<20} {:<5} {}\n", "DATABASE", "OBJECTS",
                                "DOCUMENTS", "BYTES", "VERDICT", "RUN ENDED", "SHARD", "FIRST PROBLEM");
  for (const auto& r : reports) {
    std::string first;
    if (r.access_error) {
      first = *r.access_error;
    } else if (!r.problems.empty()) {
      first = r.problems.front();
      if (r.problem_count > 1) first += fmt::format(" (and {} more)", r.problem_count - 1);
    } else if (r.complete != true || r.feed_complete != true) {
      first = fmt::format("complete: {}, feed_complete: {}", r.complete == true ? "true" : "false",
                          r.feed_complete == true ? "true" : "false");
    } else if (r.stub_documents > 0) {
      first = stub_note(r);
    } else if (!r.listed) {
      first = "summary.yaml lists no objects (written by an earlier version): objects taken by their numbers";
    } else if (r.leftover_objects > 0) {
      std::string names;
      for (const auto& name : r.leftovers) names += (names.empty() ? "" : ", ") + name;
      if (r.leftover_objects > r.leftovers.size()) names += fmt::format(" and {} more", r.leftover_objects - r.leftovers.size());
      first = fmt::format("{} objects in the folder are not part of the backup: {}", r.leftover_objects, names);
    }
    out += fmt::format("{:<32} {:>8} {:>10} {:>14}  {:<10} {:<20} {:<5} {}\n", printable(r.display_name()), r.objects,
                       r.documents, r.bytes, r.verdict(), printable(to_the_second(r.run_ended)),
                       printable(r.shard.value_or("-")), printable(first));
  }
  for (const auto& s : skipped) {
    out += fmt::format("skipped folder {}: {}\n", printable(s.folder), s.reason);
  }
  std::string verdicts;
  for (const auto& [verdict, n] : totals.verdicts) verdicts += fmt::format(", {} {}", n, verdict);
  out += fmt::format("total: {} databases, {} objects, {} documents, {} bytes{}\n", reports.size(), totals.objects,
                     totals.documents, totals.bytes, verdicts);
  std::fputs(out.c_str(), stdout);
}

void json_key(std::string& out, std::string_view key) {
  append_json_string(key, out);
  out.push_back(':');
}

void json_bool(std::string& out, std::optional<bool> v) { out += v ? (*v ? "true" : "false") : "null"; }

void json_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(*v, out);
  } else {
    out += "null";
  }
}

void json_texts(std::string& out, const std::vector<std::string>& values) {
  out += "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out += ",";
    append_json_string(values[k], out);
  }
  out += "]";
}

void print_json(const std::string& location, const std::vector<VerifyReport>& reports,
                const std::vector<SkippedFolder>& skipped, const Totals& totals) {
  std::string out = "{";
  json_key(out, "location");
  append_json_string(location, out);
  out += ",";
  json_key(out, "databases");
  out += "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    if (i > 0) out += ",";
    out += "{";
    json_key(out, "database");
    append_json_string(r.database, out);
    out += ",";
    json_key(out, "folder");
    append_json_string(r.folder, out);
    out += fmt::format(R"(,"objects":{},"leftover_objects":{},"documents":{},"revisions":{},"bytes":{},)", r.objects,
                       r.leftover_objects, r.documents, r.revisions, r.bytes);
    out += fmt::format(R"("object_list":{},)", r.listed ? "true" : "false");
    json_key(out, "leftovers");
    json_texts(out, r.leftovers);
    out += ",";
    out += fmt::format(R"("attachments":{},"attachment_bytes":{},"stub_documents":{},)", r.attachments,
                       r.attachment_bytes, r.stub_documents);
    json_key(out, "stub_ids");
    json_texts(out, r.stub_ids);
    out += ",";
    json_key(out, "attachment_mode");
    json_text(out, r.attachment_mode);
    out += ",";
    json_key(out, "complete");
    json_bool(out, r.complete);
    out += ",";
    json_key(out, "feed_complete");
    json_bool(out, r.feed_complete);
    out += ",";
    json_key(out, "verdict");
    append_json_string(r.verdict(), out);
    out += fmt::format(R"(,"problem_count":{},)", r.problem_count);
    json_key(out, "problems");
    json_texts(out, r.problems);
    out += ",";
    json_key(out, "access_error");
    json_text(out, r.access_error);
    for (const auto& [key, value] : {std::pair<const char*, const std::optional<std::string>&>{"shard", r.shard},
                                     {"run_started", r.run_started},
                                     {"run_ended", r.run_ended}}) {
      out += ",";
      json_key(out, key);
      json_text(out, value);
    }
    out += "}";
  }
  out += "],";
  json_key(out, "skipped");
  out += "[";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) out += ",";
    out += "{";
    json_key(out, "folder");
    append_json_string(skipped[i].folder, out);
    out += ",";
    json_key(out, "reason");
    append_json_string(skipped[i].reason, out);
    out += "}";
  }
  out += "],";
  out += fmt::format(R"("totals":{{"databases":{},"objects":{},"leftover_objects":{},"documents":{},"bytes":{})",
                     reports.size(), totals.objects, totals.leftovers, totals.documents, totals.bytes);
  for (const auto& [verdict, n] : totals.verdicts) out += fmt::format(R"(,"{}":{})", verdict, n);
  out += "}}\n";
  std::fputs(out.c_str(), stdout);
}

int fail(int status, const std::string& text) {
  std::fputs(fmt::format("dravik-verify: {}\n", printable(text)).c_str(), stderr);
  return status;
}

int run(int argc, char** argv) {
  std::string location;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return tools::kExitOk;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg.starts_with("-") || !location.empty()) {
      std::fputs(kUsage, stderr);
      return tools::kExitAccess;
    } else {
      location = std::string(arg);
    }
  }
  if (location.empty()) {
    std::fputs(kUsage, stderr);
    return tools::kExitAccess;
  }

  const std::shared_ptr<Clock> clock = system_clock();
  std::optional<Error> failure;
  BackupListing listing;
  std::vector<VerifyReport> reports;
  std::atomic<std::size_t> next{0};
  tools::run_on_runtime(tools::threads_for(kVerifyJobs), [&]() -> boost::asio::awaitable<int> {
    auto where = co_await open_backup_location(location, clock);
    if (!where) {
      failure = std::move(where).error();
      co_return tools::kExitAccess;
    }
    auto objects = co_await where->store->async_list(where->prefix);
    if (!objects) {
      failure = std::move(objects).error();
      co_return tools::kExitAccess;
    }
    listing = find_database_backups(*objects, where->prefix);
    reports.resize(listing.databases.size());
    auto store = where->store;
    // Named, already a JobBody, before the co_await: g++ 12 destroys a
    // temporary inside a co_await expression twice.
    tools::JobBody verify_each = [&, store](std::size_t) -> boost::asio::awaitable<void> {
      for (std::size_t i = next++; i < listing.databases.size(); i = next++) {
        reports[i] = co_await verify_database(*store, listing.databases[i]);
      }
    };
    co_await tools::async_run_jobs(kVerifyJobs, verify_each);
    co_return tools::kExitOk;
  });
  if (failure) {
    if (json) {
      // A script reading the answer gets one document whatever happened.
      std::string out = "{";
      json_key(out, "location");
      append_json_string(location, out);
      out += ",";
      json_key(out, "error");
      append_json_string(failure->chain_text(": "), out);
      out += "}\n";
      std::fputs(out.c_str(), stdout);
      std::fflush(stdout);
    }
    return fail(tools::kExitAccess, failure->chain_text(": "));
  }

  Totals totals;
  bool access = false;
  bool problems = !listing.skipped.empty() || reports.empty();
  for (const auto& r : reports) {
    totals.objects += r.objects;
    totals.leftovers += r.leftover_objects;
    totals.documents += r.documents;
    totals.bytes += r.bytes;
    ++totals.verdicts[r.verdict()];
    access = access || r.access_error.has_value();
    problems = problems || r.verdict() != "ok";
  }
  if (json) {
    print_json(location, reports, listing.skipped, totals);
  } else {
    if (reports.empty()) std::fputs(fmt::format("no database backups found below {}\n", printable(location)).c_str(), stdout);
    print_text(reports, listing.skipped, totals);
  }
  std::fflush(stdout);
  if (access) return tools::kExitAccess;
  return problems ? tools::kExitProblems : tools::kExitOk;
}

}  // namespace
}  // namespace dravik

int main(int argc, char** argv) { return dravik::tools::guarded_main("dravik-verify", argc, argv, dravik::run); }
